// The sharing server's sync worker, which passes each run of packets to the module and collects
// its replies, and the stream filter, which takes the module's stream packets off the link as
// they arrive and batches them for the clients that stream.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tessaloom/common/aServerInternal.h"
#include "tessaloom/common/aServerRequests.h"
#include "tessaloom/common/aUEI.h"
#include "tessaloom/unix/aTime.h"

namespace {

constexpr int kPollMs = 1000;
// The wait for a reply looks at the stop flag this often, so a destroy never waits it out.
constexpr uint64_t kWaitSliceMs = 50;
constexpr uint64_t kNotRunningPauseMs = 10;
constexpr uint8_t kHeartbeatCommand = 0;
// Unclaimed packets (unasked ones, replies that came too late) are dropped once this many
// have gathered, so the link's queue never fills up.
constexpr size_t kStaleLimit = 256;

// A reply is the module's answer to a request when it comes from the module the request went
// to and repeats its command byte (an empty request is answered by an empty packet; a magic
// packet by an empty packet from the module's own address); stream packets never are.
struct ReplyPattern {
  uint8_t address;
  uint8_t length;
  uint8_t command;
};

int is_reply(const aPacket* p, void* reference) {
  const auto* want = static_cast<const ReplyPattern*>(reference);
  if (want->address == aPACKET_MAGIC_ADDRESS) return p->dataSize == 0 && p->address != 0 && p->address % 2 == 0;
  if (p->address != want->address) return 0;
  if (want->length == 0) return p->dataSize == 0;
  return p->dataSize > 0 && p->data[0] == want->command && !aUEI_isStreamPacket(p);
}

int take_all(const aPacket*, void*) { return 1; }

// A middle packet of a setUEIBytes run, or one to a link-control address: the module owes no
// reply (only the magic packet is answered).
bool owes_reply(const aPacket* p) {
  if (p->address % 2 != 0) return p->address == aPACKET_MAGIC_ADDRESS;
  return !(aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p) != 0);
}

// The next reply within the wait, or null; gives up early when the server is going.
aPacket* await_reply(aServer* s, ReplyPattern* pattern) {
  const uint64_t start = aTime_GetMSTicks();
  for (;;) {
    const uint64_t waited = aTime_GetMSTicks() - start;
    if (s->stopping || waited >= aSERVER_REPLY_WAIT_MS) return nullptr;
    const uint64_t slice = std::min(kWaitSliceMs, aSERVER_REPLY_WAIT_MS - waited);
    if (aLink_GetStatus(s->linkId) != LINK_RUNNING) {
      aTime_MSSleep(std::min(slice, kNotRunningPauseMs));
      continue;
    }
    aPacket* reply = aLink_AwaitFirst(s->linkId, is_reply, pattern, slice);
    if (reply != nullptr) return reply;
  }
}

void answer(aServer* s, uint32_t tag, aServerOutcome outcome, const std::vector<aPacket*>& replies) {
  zmsg_t* message = zmsg_new();
  zmsg_addmem(message, &tag, sizeof tag);
  const uint8_t code = outcome;
  zmsg_addmem(message, &code, 1);
  for (const aPacket* p : replies) {
    uint8_t wire[aPACKET_MAX_WIRE];
    uint32_t length = 0;
    aPacket_GetBytes(p, wire, sizeof wire, &length);
    zmsg_addmem(message, wire, length);
  }
  zsock_set_sndtimeo(s->syncClient, 0);
  zmsg_send(&message, s->syncClient);
  zmsg_destroy(&message);  // left over only when it could not be sent
}

// Passes the run to the module and collects the replies to its last packet: one, or the whole
// of a multi-packet bytes reply.
aServerOutcome exchange(aServer* s, const uint8_t* run, size_t size, std::vector<aPacket*>* replies) {
  aPacket* last = nullptr;
  aErr err = aErrNone;
  size_t offset = 0;
  while (offset < size && err == aErrNone) {
    uint8_t address = 0, length = 0;
    const uint8_t* data = nullptr;
    const size_t left = std::min<size_t>(size - offset, aPACKET_MAX_WIRE);
    if (!aserver::ParsePacketFrame(run + offset, left, &address, &length, &data)) break;
    aPacket_Destroy(&last);
    last = aPacket_CreateWithData(address, length, data);
    if (last == nullptr) {
      err = aErrMemory;
      break;
    }
    if (offset == 0 && owes_reply(last)) {
      // A late answer to an earlier request of the same kind is not this one's.
      ReplyPattern stale{address, length, length > 0 ? data[0] : uint8_t{0}};
      aLink_DrainPackets(s->linkId, is_reply, &stale);
    }
    err = aLink_PutPacket(s->linkId, last);
    offset += size_t{length} + 2;
  }
  aServerOutcome outcome = aSERVER_NO_REPLY;
  if (err != aErrNone || last == nullptr || offset != size) {
    outcome = aSERVER_DROPPED;
  } else if (owes_reply(last)) {
    ReplyPattern pattern{last->address, last->dataSize, last->dataSize > 0 ? last->data[0] : uint8_t{0}};
    for (aPacket* reply = await_reply(s, &pattern); reply != nullptr;) {
      replies->push_back(reply);
      const bool more = aUEI_isUEIPayload(reply) && aUEI_getBytesFullPacket(reply) && aUEI_getBytesContinue(reply) != 0;
      reply = more ? await_reply(s, &pattern) : nullptr;
    }
    outcome = replies->empty() ? aSERVER_DROPPED : aSERVER_REPLIES;
  }
  aPacket_Destroy(&last);
  if (aLink_GetReceiveQueueLength(s->linkId) > kStaleLimit)
    aLink_DrainPackets(s->linkId, take_all, nullptr);
  return outcome;
}

void on_run(aServer* s) {
  zmsg_t* message = zmsg_recv(s->syncClient);
  if (message == nullptr) return;
  zframe_t* tagFrame = zmsg_first(message);
  zframe_t* run = zmsg_next(message);
  if (tagFrame != nullptr && zframe_size(tagFrame) == sizeof(uint32_t) && run != nullptr) {
    uint32_t tag = 0;
    std::memcpy(&tag, zframe_data(tagFrame), sizeof tag);
    std::vector<aPacket*> replies;
    const aServerOutcome outcome = exchange(s, zframe_data(run), zframe_size(run), &replies);
    answer(s, tag, outcome, replies);
    for (aPacket* p : replies) aPacket_Destroy(&p);
  }
  zmsg_destroy(&message);
}

}  // namespace

void aServer_SyncActor(zsock_t* pipe, void* server) {
  auto* s = static_cast<aServer*>(server);
  zpoller_t* poller = zpoller_new(pipe, s->syncClient, nullptr);
  zsock_signal(pipe, 0);
  while (poller != nullptr) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) break;
    if (which == s->syncClient) on_run(s);
    else if (zpoller_terminated(poller)) break;
  }
  zpoller_destroy(&poller);
}

int aServer_StreamFilter(const aPacket* p, void* server) {
  auto* s = static_cast<aServer*>(server);
  int consumed = 0;
  if (aUEI_isStreamPacket(p)) {
    uint8_t wire[aPACKET_MAX_WIRE];
    uint32_t length = 0;
    if (aPacket_GetBytes(p, wire, sizeof wire, &length) == aErrNone && s->batchLength + length <= sizeof s->batch) {
      std::memcpy(s->batch + s->batchLength, wire, length);
      s->batchLength = static_cast<uint16_t>(s->batchLength + length);
    }
    consumed = 1;
  }
  const bool heartbeat = p->dataSize == 2 && p->data[0] == kHeartbeatCommand;
  if ((heartbeat || s->batchLength > aSERVER_STREAM_FLUSH) && s->batchLength > 0) {
    zsock_set_sndtimeo(s->streamingClient, 0);
    zframe_t* frame = zframe_new(s->batch, s->batchLength);
    if (frame != nullptr) zframe_send(&frame, s->streamingClient, ZFRAME_DONTWAIT);
    zframe_destroy(&frame);  // left over only when it could not be sent
    s->batchLength = 0;
  }
  return consumed;
}
