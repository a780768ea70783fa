// Link: the module's store slots (command 4) and factory data (command 94).
#include <algorithm>
#include <cstring>

#include "tessaloom/api/LinkImpl.h"

namespace Marlovex {
namespace Tessaloom {

namespace {

// Command byte that begins every store request and that storeFilter requires in byte 0 of a reply.
constexpr uint8_t kStoreCommand = 4;
// Sub-commands sent in payload byte 1. storeFilter and storeErrorCode split them at kOpenWrite: 1
// to 4 address a store and slot, while 6 to 8 address an open handle.
constexpr uint8_t kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWrite = 7, kClose = 8;
// Set in byte 1 of a reply when the module refuses the request; storeErrorCode then reads the code
// at byte 4 or byte 3.
constexpr uint8_t kStoreError = 0x80;
// Most data bytes per write request; with the three header bytes a full write is 28 bytes.
// Example: 60 bytes go out as 25, 25 and 10.
constexpr size_t kSlotChunk = 25;
// Opening a slot gets a longer wait for its reply than the other requests, which use kReplyWaitMs.
constexpr uint64_t kOpenWaitMs = 3000;

constexpr uint8_t kFactoryCommand = 94;
// Flags combined with the index in factory byte 1: first request of a transfer (0x40), closing
// request (0x20), write (0x10), and error in a reply (0x80). All sit above the low four bits that
// factoryFilter compares.
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryError = 0x80;
// Data bytes per factory write; the two header bytes bring a full request to 28.
constexpr size_t kFactoryChunk = 26;

// A store reply: matched by module, command, sub-command (error flag aside) and either store
// and slot (sub-commands 1 to 4) or handle (6 to 8). `exactSize` 0 takes any size.
struct StoreMatch {
  // For sub-commands up to kOpenWrite, a and b hold store and slot; for read, write and close, a
  // holds the handle and b is not looked at.
  uint8_t module, sub, a, b;
  // Only success replies are checked against it, so an error reply of any size still matches and
  // its code can be read.
  uint8_t exactSize;
};

// Returns 1 to claim a packet as the awaited reply and 0 to let it pass. Example: a wait for
// {module, kRead, handle 5} takes a reply whose byte 1 is 0x86 and byte 2 is 5 as an error reply.
int storeFilter(const aPacket* p, void* reference) {
  const auto* m = static_cast<const StoreMatch*>(reference);
  if (p->address != m->module || p->dataSize < 3 || p->data[0] != kStoreCommand) return 0;
  // Masking off the error bit lets a refusal, 0x80 | sub, still match its request.
  if ((p->data[1] & 0x7F) != m->sub) return 0;
  const bool error = (p->data[1] & kStoreError) != 0;
  if (m->sub <= kOpenWrite) {
    if (p->dataSize < 4 || p->data[2] != m->a || p->data[3] != m->b) return 0;
  } else if (p->data[2] != m->a) {
    return 0;
  }
  // The size test runs after the address bytes are checked, so a reply for another slot or handle
  // is never taken here.
  if (!error && m->exactSize != 0 && p->dataSize != m->exactSize) return 0;
  return 1;
}

// Copy of a matched reply's payload, so the packet can be freed at once; err stays aErrTimeout
// when nothing arrived.
struct Reply {
  aErr err = aErrTimeout;
  uint8_t size = 0;
  uint8_t data[aPACKET_MAX_DATA] = {};
  // On a timeout, data is all zeros, so this gives false. Factory callers test kFactoryError at
  // byte 1 themselves.
  bool error() const { return (data[1] & kStoreError) != 0; }
};

// Waits up to ms for the first packet the filter accepts, copies it into a Reply and destroys the
// packet; a null result is reported as aErrTimeout.
Reply await(aLinkId id, aLinkPacketFilter filter, void* match, uint64_t ms) {
  Reply r;
  aPacket* p = aLink_AwaitFirst(id, filter, match, ms);
  if (p == nullptr) return r;
  r.err = aErrNone;
  r.size = p->dataSize;
  std::memcpy(r.data, p->data, p->dataSize);
  aPacket_Destroy(&p);
  return r;
}

// Code of an error reply, by where the sub-command puts it.
aErr storeErrorCode(const Reply& r, uint8_t sub) {
  // The code follows the store and slot bytes (index 4) for sub-commands 1 to 4, and the handle
  // (index 3) otherwise; a reply too short to hold it gives aErrUnknown.
  const size_t at = sub <= kOpenWrite ? 4 : 3;
  return r.size > at ? errorReplyCode(r.data[at]) : aErrUnknown;
}

// Shared by the capacity and size queries: sends {4, sub, store, slot} and expects a 6-byte
// success reply whose last two bytes hold the value.
aErr slotValue(aLinkId id, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, size_t* value) {
  const uint8_t request[] = {kStoreCommand, sub, store, slot};
  aErr err = putPayload(id, module, request, sizeof request);
  if (err != aErrNone) return err;
  StoreMatch match{module, sub, store, slot, 0};
  const Reply r = await(id, storeFilter, &match, kReplyWaitMs);
  if (r.err != aErrNone) return r.err;
  if (r.error()) return storeErrorCode(r, sub);
  // A success reply of any other size is refused rather than read past its end.
  if (r.size != 6) return aErrUnknown;
  *value = aUEI_RetrieveShort(r.data + 4);
  return aErrNone;
}

// mode is kOpenRead or kOpenWrite; the returned handle is what later read, write and close
// requests carry. A success reply must be exactly 5 bytes, with the handle at byte 4.
aErr openSlot(aLinkId id, uint8_t module, uint8_t mode, uint8_t store, uint8_t slot, uint8_t* handle) {
  const uint8_t request[] = {kStoreCommand, mode, store, slot};
  const aErr err = putPayload(id, module, request, sizeof request);
  if (err != aErrNone) return err;
  StoreMatch match{module, mode, store, slot, 0};
  const Reply r = await(id, storeFilter, &match, kOpenWaitMs);
  if (r.err != aErrNone) return r.err;
  if (r.error()) return storeErrorCode(r, mode);
  if (r.size != 5) return aErrUnknown;
  *handle = r.data[4];
  return aErrNone;
}

// Called after every transfer that opened a slot, whether or not the transfer itself failed.
aErr closeSlot(aLinkId id, uint8_t module, uint8_t handle) {
  const uint8_t request[] = {kStoreCommand, kClose, handle};
  const aErr err = putPayload(id, module, request, sizeof request);
  if (err != aErrNone) return err;
  StoreMatch match{module, kClose, handle, 0, 0};
  const Reply r = await(id, storeFilter, &match, kReplyWaitMs);
  if (r.err == aErrTimeout) return aErrNone;  // the slot closes anyway
  if (r.error()) return storeErrorCode(r, kClose);
  // A success reply of any size other than 4 counts as an I/O error.
  return r.size == 4 ? aErrNone : aErrIO;
}

// Matches factory replies by module and the low four bits of byte 1, so the flag bits may differ
// between request and reply.
struct FactoryMatch {
  uint8_t module;
  uint8_t index;  // low four bits echoed in payload byte 1
};

int factoryFilter(const aPacket* p, void* reference) {
  const auto* m = static_cast<const FactoryMatch*>(reference);
  if (p->address != m->module || p->dataSize < 1 || p->data[0] != kFactoryCommand) return 0;
  // Too short to echo anything: still the reply, and the caller refuses it.
  if (p->dataSize < 2) return 1;
  // Example: index 3 with kFactoryFirst is sent as 0x43, and a reply with byte 1 equal to 0x83
  // still matches and is then read as an error.
  return (p->data[1] & 0x0F) == (m->index & 0x0F) ? 1 : 0;
}

// Ends a factory transfer by sending the byte count high byte first: 300 bytes send 0x01, 0x2C.
// Because kFactoryClose has a zero low nibble, any reply echoing 0 there is taken, and only a
// 3-byte reply flagged with kFactoryError fails.
aErr factoryClose(aLinkId id, uint8_t module, size_t total) {
  const uint8_t request[] = {kFactoryCommand, kFactoryClose, uint8_t(total >> 8), uint8_t(total)};
  const aErr err = putPayload(id, module, request, sizeof request);
  if (err != aErrNone) return err;
  FactoryMatch match{module, kFactoryClose};
  const Reply r = await(id, factoryFilter, &match, kReplyWaitMs);
  if (r.err != aErrNone) return r.err;
  if (r.size == 3 && (r.data[1] & kFactoryError) != 0) return errorReplyCode(r.data[2]);
  return aErrNone;
}

}  // namespace

// The checks run in this order, so the first failing one decides the error before anything is
// sent.
aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(module)) return aErrPacket;
  if (capacity == nullptr) return aErrParam;
  return slotValue(m_impl->linkId, module, kCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(module)) return aErrPacket;
  if (size == nullptr) return aErrParam;
  return slotValue(m_impl->linkId, module, kSize, store, slot, size);
}

// Opens the slot for writing, sends the bytes in chunks and checks each reply's byte 3 against the
// 8-bit sum of its chunk, then closes. With length 0, the slot is opened and closed without a
// write.
aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* bytes, size_t length) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(module)) return aErrPacket;
  if (length > 0 && bytes == nullptr) return aErrParam;
  const aLinkId id = m_impl->linkId;
  uint8_t handle = 0;
  // Any open failure, a timeout included, is reported as aErrMedia instead of its own code.
  if (openSlot(id, module, kOpenWrite, store, slot, &handle) != aErrNone) return aErrMedia;
  aErr err = aErrNone;
  for (size_t done = 0; done < length && err == aErrNone;) {
    const size_t chunk = std::min(kSlotChunk, length - done);
    uint8_t request[aPACKET_MAX_DATA] = {kStoreCommand, kWrite, handle};
    std::memcpy(request + 3, bytes + done, chunk);
    err = putPayload(id, module, request, 3 + chunk);
    if (err != aErrNone) break;
    uint8_t sum = 0;
    // Sum modulo 256: chunk bytes 200 and 100 give 44.
    for (size_t i = 0; i < chunk; ++i) sum = static_cast<uint8_t>(sum + bytes[done + i]);
    // exactSize 4 makes storeFilter refuse a success reply of another size, so data[3] lies within
    // the reply.
    StoreMatch match{module, kWrite, handle, 0, 4};
    const Reply r = await(id, storeFilter, &match, kReplyWaitMs);
    if (r.err != aErrNone) err = r.err;
    else if (r.error()) err = storeErrorCode(r, kWrite);
    else if (r.data[3] != sum) err = aErrIO;
    done += chunk;
  }
  // Closing comes after a failed chunk as well, so the handle is released on every path past the
  // open.
  const aErr closed = closeSlot(id, module, handle);
  // A transfer error takes precedence over a close error.
  return err != aErrNone ? err : closed;
}

// Reads the slot size first, then sends read requests until min(bufferLength, size) bytes are in
// buffer; each reply carries its data from byte 3 on.
aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t bufferLength,
                           size_t* lengthRead) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(module)) return aErrPacket;
  if (buffer == nullptr || lengthRead == nullptr) return aErrParam;
  *lengthRead = 0;
  const aLinkId id = m_impl->linkId;
  size_t size = 0;
  aErr err = slotValue(id, module, kSize, store, slot, &size);
  if (err != aErrNone) return err;
  uint8_t handle = 0;
  err = openSlot(id, module, kOpenRead, store, slot, &handle);
  if (err != aErrNone) return err;
  // Example: size 100 with bufferLength 60 reads 60 bytes, closes the slot and then returns
  // aErrOverrun.
  const size_t wanted = std::min(bufferLength, size);
  size_t got = 0;
  while (got < wanted && err == aErrNone) {
    const uint8_t request[] = {kStoreCommand, kRead, handle};
    err = putPayload(id, module, request, sizeof request);
    if (err != aErrNone) break;
    StoreMatch match{module, kRead, handle, 0, 0};
    const Reply r = await(id, storeFilter, &match, kReplyWaitMs);
    if (r.err != aErrNone) err = r.err;
    else if (r.error()) err = storeErrorCode(r, kRead);
    else if (r.size <= 3) err = aErrUnknown;
    else {
      // A reply longer than what is still wanted is cut to fit, so buffer gets no more than wanted
      // bytes.
      const size_t n = std::min<size_t>(r.size - 3u, wanted - got);
      std::memcpy(buffer + got, r.data + 3, n);
      got += n;
    }
  }
  // lengthRead is set after the close even when reading failed, so the caller learns how many
  // bytes did arrive.
  const aErr closed = closeSlot(id, module, handle);
  *lengthRead = got;
  if (err != aErrNone) return err;
  if (closed != aErrNone) return closed;
  return bufferLength < size ? aErrOverrun : aErrNone;
}

// Requests data until a reply shorter than aPACKET_MAX_DATA arrives: the first request carries
// kFactoryFirst and later ones only the index. Each reply's data starts at byte 2, and
// factoryClose then sends the total.
aErr Link::getFactoryData(uint8_t module, uint8_t index, uint8_t* buffer, size_t bufferLength,
                          size_t* lengthRead) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(module)) return aErrPacket;
  if (buffer == nullptr || lengthRead == nullptr) return aErrParam;
  *lengthRead = 0;
  const aLinkId id = m_impl->linkId;
  size_t total = 0;
  for (bool first = true;; first = false) {
    const uint8_t request[] = {kFactoryCommand, static_cast<uint8_t>(index | (first ? kFactoryFirst : 0))};
    aErr err = putPayload(id, module, request, sizeof request);
    if (err != aErrNone) return err;
    FactoryMatch match{module, index};
    const Reply r = await(id, factoryFilter, &match, kReplyWaitMs);
    if (r.err != aErrNone) return r.err;
    // A success reply must at least echo the index byte.
    if (r.size < 2) return aErrUnknown;
    if ((r.data[1] & kFactoryError) != 0) return r.size > 2 ? errorReplyCode(r.data[2]) : aErrUnknown;
    const size_t n = r.size - 2u;
    // total never exceeds bufferLength here, so the subtraction cannot wrap. A piece that does not
    // fit returns at once, with lengthRead 0 and no close sent.
    if (n > bufferLength - total) return aErrOverrun;
    std::memcpy(buffer + total, r.data + 2, n);
    total += n;
    // A full packet means more may follow, so data ending exactly on a full packet costs one more
    // request.
    if (r.size != aPACKET_MAX_DATA) break;
  }
  const aErr err = factoryClose(id, module, total);
  // lengthRead stays 0 unless the close succeeds, even though buffer already holds the data.
  if (err == aErrNone) *lengthRead = total;
  return err;
}

// Sends chunks after a two-byte header of the command and the index plus flags, requiring an exact
// 2-byte reply to each, then factoryClose sends length. Example: index 3 is sent as 0x53 on the
// first request and 0x13 after it.
aErr Link::setFactoryData(uint8_t module, uint8_t index, const uint8_t* bytes, size_t length) {
  if (!isConnected()) return aErrConnection;
  if (!validModuleAddress(module)) return aErrPacket;
  if (length > 0 && bytes == nullptr) return aErrParam;
  const aLinkId id = m_impl->linkId;
  size_t done = 0;
  // The first pass always runs, so length 0 still sends one header-only write.
  for (bool first = true; first || done < length; first = false) {
    const size_t chunk = std::min(kFactoryChunk, length - done);
    uint8_t request[aPACKET_MAX_DATA] = {kFactoryCommand,
                                         static_cast<uint8_t>(index + kFactoryWrite + (first ? kFactoryFirst : 0))};
    if (chunk > 0) std::memcpy(request + 2, bytes + done, chunk);
    aErr err = putPayload(id, module, request, 2 + chunk);
    if (err != aErrNone) return err;
    FactoryMatch match{module, index};
    const Reply r = await(id, factoryFilter, &match, kReplyWaitMs);
    if (r.err != aErrNone) return r.err;
    // A longer reply flagged with kFactoryError carries its code at byte 2; any other wrong size
    // gives aErrSize.
    if (r.size != 2) return (r.size > 2 && (r.data[1] & kFactoryError) != 0) ? errorReplyCode(r.data[2]) : aErrSize;
    // A 2-byte error reply has no code to report.
    if ((r.data[1] & kFactoryError) != 0) return aErrUnknown;
    done += chunk;
  }
  return factoryClose(id, module, length);
}

}  // namespace Tessaloom
}  // namespace Marlovex
