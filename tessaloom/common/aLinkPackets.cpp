// The packet operations of a link and the two module queries made at link level. Callers
// meet the link's threads only in its two FIFOs.
#include <algorithm>
#include <chrono>

#include "tessaloom/common/aLinkRecord.h"
#include "tessaloom/unix/aWake.h"

namespace {

constexpr uint64_t kQueryWaitMs = 1000;
// aLink_AwaitFirst looks at the link's state at least this often while it waits.
constexpr uint64_t kAwaitSliceMs = 100;

aLinkRecord* sGetLink(aLinkId id) { return aLink_GetRecord(id); }

// Sends the request and answers the next packet the link receives within the query wait, or
// null (with the reason in *err).
aPacket* ask(aLinkId id, uint8_t address, uint32_t length, const uint8_t* payload, aErr* err) {
  aPacket* request = aPacket_CreateWithData(address, length, payload);
  *err = request != nullptr ? aLink_PutPacket(id, request) : aErrMemory;
  aPacket_Destroy(&request);
  if (*err != aErrNone) return nullptr;
  aPacket* answer = aLink_AwaitPacket(id, kQueryWaitMs);
  if (answer == nullptr) *err = aErrTimeout;
  return answer;
}

}  // namespace

aErr aLink_PutPacket(aLinkId id, const aPacket* packet) {
  aLinkRecord* r = sGetLink(id);
  if (r == nullptr) return aErrParam;
  // Straight to the wire when that costs no wait, else through the send thread.
  if (sWriteDirectNow(r, packet)) return aErrNone;
  return aPacketFifo_Put(r->outFifo, packet);
}

aErr aLink_PutPackets(aLinkId id, const aPacket* const* packets, size_t count) {
  aLinkRecord* r = sGetLink(id);
  if (r == nullptr || (packets == nullptr && count > 0)) return aErrParam;
  if (count == 0 || sWriteDirectMany(r, packets, count)) return aErrNone;
  for (size_t i = 0; i < count; ++i)
    if (const aErr err = aPacketFifo_Put(r->outFifo, packets[i]); err != aErrNone) return err;
  return aErrNone;
}

size_t aLink_AwaitSendRoom(aLinkId id, size_t below, uint64_t milliseconds) {
  aLinkRecord* r = sGetLink(id);
  return r != nullptr ? aPacketFifo_AwaitBelow(r->outFifo, below, milliseconds) : 0;
}

aPacket* aLink_GetPacket(aLinkId id) {
  aLinkRecord* r = sGetLink(id);
  return r != nullptr ? aPacketFifo_Get(r->inFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkId id, uint64_t milliseconds) {
  aLinkRecord* r = sGetLink(id);
  // Over a stream any thread may read, the caller reads its reply itself: the answer wakes it
  // directly, not the receive thread first.
  return r != nullptr ? aPacketFifo_Await(r->inFifo, milliseconds, sFetchForCaller, r) : nullptr;
}

aPacket* aLink_GetFirst(aLinkId id, aLinkPacketFilter filter, void* reference) {
  aLinkRecord* r = sGetLink(id);
  return r != nullptr ? aPacketFifo_GetFirst(r->inFifo, filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(aLinkId id, aLinkPacketFilter filter, void* reference, uint64_t milliseconds) {
  aLinkRecord* r = sGetLink(id);
  if (r == nullptr) return nullptr;
  // A monotonic clock: a change of the wall clock must neither cut nor stretch the wait.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  aPacket* found = nullptr;
  while (found == nullptr && r->running && r->status == LINK_RUNNING) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    found = aPacketFifo_AwaitFirst(r->inFifo, filter, reference,
                                   std::min<uint64_t>(static_cast<uint64_t>(left), kAwaitSliceMs), sFetchForCaller, r);
  }
  return found;
}

size_t aLink_DrainPackets(aLinkId id, aLinkPacketFilter filter, void* reference) {
  aLinkRecord* r = sGetLink(id);
  return r != nullptr ? aPacketFifo_DrainPackets(r->inFifo, filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkId id, aLinkPacketFilter filter, void* reference) {
  aLinkRecord* r = sGetLink(id);
  if (r == nullptr) return aErrParam;
  if (filter != nullptr) {
    // Filters run on the receive thread: a caller reading the stream finishes first, and no
    // other starts while one is installed.
    r->filtered = true;
    if (r->wake >= 0) aWake_Signal(r->wake);
    std::lock_guard<std::mutex> barrier(r->readLock);
  }
  aMutex_Lock(r->userFilterMutex);
  r->userFilter = filter;
  r->userFilterRef = filter != nullptr ? reference : nullptr;
  aMutex_Unlock(r->userFilterMutex);
  if (filter == nullptr) r->filtered = false;
  return aErrNone;
}

aErr aLink_RemoveUserPacketFilter(aLinkId id, aLinkPacketFilter filter, void* reference) {
  aLinkRecord* r = sGetLink(id);
  if (r == nullptr) return aErrParam;
  aMutex_Lock(r->userFilterMutex);
  const bool ours = r->userFilter == filter && r->userFilterRef == reference;
  if (ours) {
    r->userFilter = nullptr;
    r->userFilterRef = nullptr;
    r->filtered = false;
  }
  aMutex_Unlock(r->userFilterMutex);
  return ours ? aErrNone : aErrNotFound;
}

aErr aLink_EnablePooledPackets(aLinkId id, bool enable) {
  aLinkRecord* r = sGetLink(id);
  if (r == nullptr) return aErrParam;
  r->pooled = enable;
  return aErrNone;
}

aErr aLink_ForceRoute(aLinkId id, uint8_t value) {
  aLinkRecord* r = sGetLink(id);
  if (r == nullptr) return aErrNotFound;
  aPacket* packet = aPacket_CreateWithData(aPACKET_FORCEROUTE_ADDRESS, 1, &value);
  if (packet == nullptr) return aErrMemory;
  const aErr err = aPacketFifo_Put(r->outFifo, packet);
  aPacket_Destroy(&packet);
  return err;
}


namespace engine {

aErr _aLink_GetModuleAddress(aLinkId id, uint8_t* address) {
  if (address == nullptr) return aErrParam;
  aErr err = aErrNone;
  aPacket* answer = ask(id, aPACKET_MAGIC_ADDRESS, 0, nullptr, &err);
  if (answer == nullptr) return err;
  err = answer->dataSize != 0 || answer->address == 0 ? aErrIO : aErrNone;
  if (err == aErrNone) *address = answer->address;
  aPacket_Destroy(&answer);
  return err;
}

aErr _aLink_GetModel(aLinkId id, uint8_t moduleAddress, uint8_t* model) {
  if (model == nullptr) return aErrParam;
  const uint8_t request[] = {3, 0x48, 0x20};  // system entity, get option 8, index 0
  aErr err = aErrNone;
  aPacket* answer = ask(id, moduleAddress, sizeof request, request, &err);
  if (answer == nullptr) return err;
  err = answer->dataSize == 4 && answer->address == moduleAddress && answer->data[0] == 3 ? aErrNone : aErrIO;
  if (err == aErrNone) *model = answer->data[3];
  aPacket_Destroy(&answer);
  return err;
}

}  // namespace engine
