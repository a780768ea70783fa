// What a link tells of its module's orderly closes (the receive thread counts them).
#include <algorithm>
#include <chrono>

#include "tessaloom/common/aLinkRecord.h"

uint32_t aLink_GetPeerCloses(aLinkId id) {
  const aLinkRecord* r = aLink_GetRecord(id);
  return r != nullptr ? r->peerCloses.load() : 0;
}

bool aLink_AwaitPeerClose(aLinkId id, uint32_t seen, uint64_t milliseconds) {
  aLinkRecord* r = aLink_GetRecord(id);
  if (r == nullptr) return false;
  // Capped so the addition cannot overflow the clock.
  constexpr uint64_t kMaxWaitMs = 1000ull * 60 * 60 * 24 * 365;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(milliseconds, kMaxWaitMs));
  std::unique_lock<std::mutex> held(r->closeLock);
  return r->closeSeen.wait_until(held, deadline, [&] { return r->peerCloses.load() != seen; });
}
