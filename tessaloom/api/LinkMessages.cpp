// Link: UEI requests and replies, and raw command packets.
#include <algorithm>
#include <cstring>


#include "tessaloom/api/LinkImpl.h"
#include "tessaloom/api/UEIFilters.h"

namespace Marlovex {
namespace Tessaloom {

namespace {

// sendPacket refuses more bytes than this, so with the command byte a raw payload holds at most
// 28.
constexpr uint8_t kMaxRawLength = 27;
// receiveUEI waits this long instead of kReplyWaitMs when the record expects a bytes value longer
// than kLongBytesTransfer.
constexpr uint64_t kLongBytesWaitMs = 4000;
constexpr uint32_t kLongBytesTransfer = 1000;
constexpr size_t kSendHighWater = aPACKETFIFO_CAPACITY * 3 / 4;
constexpr int kSendStallMs = 5000;
// Packets of a long bytes value handed to the link at once: well inside the room the send
// queue keeps above its high water.
constexpr size_t kBytesBatch = 128;
// A batch is handed over only once the queue is below high water, so this keeps even a full batch
// within the queue's capacity.
static_assert(kSendHighWater + kBytesBatch < aPACKETFIFO_CAPACITY);

// Value bytes of a single-packet record; the number written.
size_t storeValue(const uei& record, uint8_t* out) {
  // Only the three scalar types write bytes; any other type writes nothing and returns 0, so the
  // caller sends the header alone.
  switch (record.valueType) {
    case UEI_BYTE:
      out[0] = record.value.byteVal;
      return 1;
    case UEI_SHORT:
      aUEI_StoreShort(out, record.value.shortVal);
      return 2;
    case UEI_INT:
      aUEI_StoreInt(out, record.value.intVal);
      return 4;
    default:
      return 0;
  }
}

struct CommandMatch {
  const uint8_t* prefix;
  uint8_t length;
  uint8_t module;
  bool byModule;
};

int sCommandFilter(const aPacket* packet, void* reference) {
  const auto* match = static_cast<const CommandMatch*>(reference);
  // With byModule false, a packet from any address matches as long as its payload starts with the
  // prefix; a zero-length prefix matches every payload.
  if (match->byModule && packet->address != match->module) return 0;
  if (packet->dataSize < match->length) return 0;
  return std::memcmp(packet->data, match->prefix, match->length) == 0 ? 1 : 0;
}

// A long bytes value must not outrun the send queue, which keeps at most its capacity: wait while
// it is nearly full, for as long as the link keeps taking packets (woken as they leave).
aErr roomToSend(aLinkId id) {
  // Each wait must leave the queue shorter than the last reading. If 5000 ms pass with no shrink,
  // say 400 packets queued both before and after, the send gives up with aErrTimeout.
  if (aLink_GetStatus(id) == LINK_NO_STREAM) return aErrConnection;
  size_t last = aLink_GetSendQueueLength(id);
  while (last >= kSendHighWater) {
    const size_t now = aLink_AwaitSendRoom(id, kSendHighWater, kSendStallMs);
    if (now >= last) return aErrTimeout;
    last = now;
  }
  return aErrNone;
}

// The UEI filter writes into the record it matched (an error reply even changes its index), so
// each packet is judged against a fresh copy of what is wanted.
int matchPristine(const aPacket* packet, void* reference) {
  uei scratch = *static_cast<const uei*>(reference);
  return sUEIFilter(packet, &scratch);
}

}  // namespace

aErr Link::sendUEI(const uei& record) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(record.module)) return aErrPacket;
  uint8_t payload[aPACKET_MAX_DATA] = {record.command, record.option, record.index};
  if (record.valueType != UEI_BYTES) {
    return putPayload(m_impl->linkId, record.module, payload, 3 + storeValue(record, payload + 3));
  }
  // The do-while runs at least once, so an empty value still goes out as one packet with no data
  // and only the trailer byte.
  const uint32_t total = record.value.bytes.length;
  if (total > 0 && record.value.bytes.buffer == nullptr) return aErrParam;
  // The packets go to the link a batch at a time: from this thread in pooled writes when
  // nothing is queued, else queued within the send queue's room.
  aPacket batch[kBytesBatch];
  const aPacket* batchOrder[kBytesBatch];
  size_t batched = 0;
  uint32_t sent = 0;
  uint8_t counter = 0;
  do {
    const uint32_t chunk = std::min<uint32_t>(total - sent, ueiBYTES_PER_PACKET);
    if (chunk > 0) std::memcpy(payload + 3, record.value.bytes.buffer + sent, chunk);
    sent += chunk;
    const bool more = sent < total;
    // The trailer byte after the chunk carries the continue flag on every packet but the last,
    // plus the running counter masked to the sequence bits; the counter wraps at 256.
    payload[3 + chunk] = static_cast<uint8_t>((more ? ueiBYTES_CONTINUE : 0) | (counter & ueiBYTES_SEQUENCE_MASK));
    aPacket& packet = batch[batched];
    packet.validity = aPACKET_VALIDITY;
    packet.address = record.module;
    packet.dataSize = static_cast<uint8_t>(4 + chunk);
    packet.receivedBytes = static_cast<uint8_t>(packet.dataSize + 2);
    std::memcpy(packet.data, payload, packet.dataSize);
    batchOrder[batched] = &packet;
    ++batched;
    counter = static_cast<uint8_t>(counter + 1);
    // A batch is handed over when it is full or at the last chunk; the batch array is then
    // refilled from slot 0.
    if (batched == kBytesBatch || sent >= total) {
      aErr err = roomToSend(m_impl->linkId);
      if (err == aErrNone) err = aLink_PutPackets(m_impl->linkId, batchOrder, batched);
      if (err != aErrNone) return err;
      batched = 0;
    }
  } while (sent < total);
  return aErrNone;
}

aErr Link::sendUEI(const uei& record, uint8_t subindex) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(record.module)) return aErrPacket;
  // Byte 3 holds the subindex here, and only the scalar types are sent this way.
  if (record.valueType == UEI_BYTES) return aErrParam;
  uint8_t payload[aPACKET_MAX_DATA] = {record.command, record.option, record.index, subindex};
  return putPayload(m_impl->linkId, record.module, payload, 4 + storeValue(record, payload + 4));
}

aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* record, aUEIFilter filter) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(module)) return aErrPacket;
  if (record == nullptr) return aErrParam;
  const bool longBytes = record->valueType == UEI_BYTES && record->value.bytes.length > kLongBytesTransfer;
  // The record doubles as the filter's reference: a match fills it, so the caller reads the reply
  // from the record and the packet itself is freed.
  aPacket* packet = aLink_AwaitFirst(m_impl->linkId, filter != nullptr ? filter : sUEIFilter, record,
                                     longBytes ? kLongBytesWaitMs : kReplyWaitMs);
  if (packet == nullptr) return aErrTimeout;
  aPacket_Destroy(&packet);
  return aErrNone;
}

aErr Link::dropPackets(uint8_t module, const uint8_t* prefix, uint8_t length) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(module)) return aErrPacket;
  if (length > 0 && prefix == nullptr) return aErrParam;
  // byModule is true here, so only packets from this module are drained.
  CommandMatch match{prefix, length, module, true};
  aLink_DrainPackets(m_impl->linkId, sCommandFilter, &match);
  return aErrNone;
}

aErr Link::awaitReply(aLinkPacketFilter filter, void* reference, uint64_t milliseconds) {
  if (!isConnected()) return aErrConnection;
  if (filter == nullptr) return aErrParam;
  aPacket* packet = aLink_AwaitFirst(m_impl->linkId, filter, reference, milliseconds);
  if (packet == nullptr) return aErrTimeout;
  aPacket_Destroy(&packet);
  return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(module)) return aErrPacket;
  uei record{};
  record.module = module;
  record.command = command;
  record.option = option;
  record.index = index;
  // Every queued packet that the UEI filter matches against a fresh copy of this record is
  // dropped.
  aLink_DrainPackets(m_impl->linkId, matchPristine, &record);
  return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* bytes) {
  if (!isConnected()) return aErrConnection;
  if (length > kMaxRawLength) return aErrParam;
  if (!validModuleAddress(module)) return aErrPacket;
  if (length > 0 && bytes == nullptr) return aErrParam;
  // The payload is the command byte followed by the caller's bytes.
  uint8_t payload[aPACKET_MAX_DATA] = {command};
  if (length > 0) std::memcpy(payload + 1, bytes, length);
  putPayload(m_impl->linkId, module, payload, size_t{length} + 1);
  return aErrNone;
}

static aErr receiveMatching(Link::impl* m, bool connected, uint8_t module, bool byModule, const uint8_t* prefix,
                            uint8_t* length, uint8_t* bytes, size_t capacity) {
  if (!connected) return aErrConnection;
  if (!validModuleAddress(module)) return aErrPacket;
  // On entry *length is the prefix length, read before the wait; on return it is the number of
  // bytes copied.
  if (length == nullptr || bytes == nullptr || (*length > 0 && prefix == nullptr)) return aErrParam;
  CommandMatch match{prefix, *length, module, byModule};
  aPacket* packet = aLink_AwaitFirst(m->linkId, sCommandFilter, &match, kReplyWaitMs);
  if (packet == nullptr) return aErrTimeout;
  const size_t copied = std::min<size_t>(packet->dataSize, capacity);
  std::memcpy(bytes, packet->data, copied);
  // A reply longer than capacity is still copied as far as it fits and reported as aErrOverrun.
  // For a 20-byte payload and a capacity of 16, 16 bytes are copied and *length becomes 16.
  const bool cut = copied < packet->dataSize;
  *length = static_cast<uint8_t>(copied);
  aPacket_Destroy(&packet);
  return cut ? aErrOverrun : aErrNone;
}

aErr Link::receivePacket(uint8_t module, const uint8_t* prefix, uint8_t* length, uint8_t* bytes, size_t capacity) {
  // byModule is false: the module is only checked for validity, and a matching packet from any
  // address is taken.
  return receiveMatching(m_impl, isConnected(), module, false, prefix, length, bytes, capacity);
}

aErr Link::receivePacketFrom(uint8_t module, const uint8_t* prefix, uint8_t* length, uint8_t* bytes,
                             size_t capacity) {
  // Same match, but the packet's address must also equal module.
  return receiveMatching(m_impl, isConnected(), module, true, prefix, length, bytes, capacity);
}

}  // namespace Tessaloom
}  // namespace Marlovex
