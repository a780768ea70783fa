/*
 * Turns client frames into runs of packets for the module and holds them per client. A frame is
 * parsed into address, length and data. A setUEIBytes packet that is full and continuing opens a
 * pool that gathers that client's packets until one ends the run. Whole runs, or single packets,
 * wait in a per-client deque, and Next serves clients in turn through turns_. Limits on queued
 * runs and streaming clients refuse or evict, and the counters feed Count.
 */
#include "tessaloom/common/aServerRequests.h"

#include <algorithm>
#include <cstring>

#include "tessaloom/common/aPacket.h"
#include "tessaloom/common/aUEI.h"

namespace aserver {

namespace {

constexpr uint8_t kForceRouteLength = 1;
constexpr uint8_t kStreamClass = 93;
constexpr uint8_t kStreamEnableSet = 0x81;  // set of option 1
constexpr uint8_t kStreamEnableLength = 7;
constexpr uint8_t kSequenceLimit = 0x7F;

// length has already been bounded by ParsePacketFrame, so the copy stays within the checked data
// size.
aPacket as_packet(uint8_t address, uint8_t length, const uint8_t* data) {
  aPacket p{};
  p.validity = aPACKET_VALIDITY;
  p.address = address;
  p.dataSize = length;
  std::memcpy(p.data, data, length);
  return p;
}

}  // namespace

bool ParsePacketFrame(const uint8_t* frame, size_t size, uint8_t* address, uint8_t* length, const uint8_t** data) {
  // size < 2 is checked first so size - 2 cannot wrap; trailing bytes past 2 + length pass but are
  // never copied (e.g. size 6, length 3 is accepted, length 5 is not).
  if (frame == nullptr || size < 2 || size > aPACKET_MAX_WIRE) return false;
  if (frame[1] > aPACKET_MAX_DATA || frame[1] > size - 2) return false;
  *address = frame[0];
  *length = frame[1];
  *data = frame + 2;
  return true;
}

Verdict Requests::Offer(const Identity& client, const uint8_t* frame, size_t size) {
  uint8_t address = 0, length = 0;
  const uint8_t* data = nullptr;
  if (!ParsePacketFrame(frame, size, &address, &length, &data)) {
    ++dropped_;
    return Verdict::Bad;
  }
  // Blocked, yet counted neither as dropped nor as offered.
  if (address == aPACKET_FORCEROUTE_ADDRESS && length == kForceRouteLength) return Verdict::Blocked;
  // offered_ also serves as the clock that pools record in fed.
  ++offered_;
  // Enabling streaming does not consume the packet: it still goes on to the module.
  if (length == kStreamEnableLength && data[0] == kStreamClass && data[1] == kStreamEnableSet) stream(client);
  const std::string packet(reinterpret_cast<const char*>(frame), size_t{length} + 2);
  std::optional<std::string> finished;
  // True means pool took the packet, whether held, swallowed or finished; false means it queues
  // alone.
  if (pool(client, packet, data, length, &finished)) {
    if (!finished) return Verdict::Held;
    return queue(client, std::move(*finished));
  }
  return queue(client, packet);
}

bool Requests::pool(const Identity& client, const std::string& packet, const uint8_t* data, uint8_t length,
                    std::optional<std::string>* run) {
  const aPacket p = as_packet(static_cast<uint8_t>(packet[0]), length, data);
  if (!aUEI_isUEIPayload(&p)) return false;
  // Runs on every UEI packet from any client, so timeToLive counts such packets, not time.
  age();
  const bool full = aUEI_getBytesFullPacket(&p);
  const bool more = aUEI_getBytesContinue(&p) != 0;
  const uint8_t sequence = aUEI_getBytesSequence(&p);
  auto open = pools_.find(client);
  if (open == pools_.end()) {
    // Only a maximal, full, continuing packet with sequence 0 opens a pool; any other UEI packet
    // is queued on its own.
    if (length != aPACKET_MAX_DATA || !full || !more || sequence != 0) return false;
    if (pools_.size() >= kMaxPools) {
      // The run fed longest ago gives way: one still coming in gets a packet every few frames.
      const auto stalest = std::min_element(pools_.begin(), pools_.end(),
                                            [](const auto& a, const auto& b) { return a.second.fed < b.second.fed; });
      pools_.erase(stalest);
      ++dropped_;
      ++refused_;
    }
    Pool& fresh = pools_[client];
    fresh.packets = packet;
    fresh.fed = offered_;
    return true;
  }
  Pool& pool = open->second;
  // An out-of-order packet is swallowed and counted, and the pool stays open for the right one.
  if (sequence != static_cast<uint8_t>(pool.lastSequence + 1)) {
    ++dropped_;
    return true;
  }
  pool.packets += packet;
  ++pool.count;
  pool.fed = offered_;
  // Any packet that is not full and continuing closes the run: sequences 0, 1, then a short 2 give
  // one run of three packets.
  if (full && more) {
    pool.lastSequence = sequence;
    if (sequence == kSequenceLimit) {  // no packet can follow: the run can never end
      pools_.erase(open);
      ++dropped_;
    }
    return true;
  }
  *run = std::move(pool.packets);
  pools_.erase(open);
  return true;
}

void Requests::age() {
  for (auto i = pools_.begin(); i != pools_.end();) {
    if (i->second.timeToLive == 0) {
      i = pools_.erase(i);
      ++dropped_;
    } else {
      --i->second.timeToLive;
      ++i;
    }
  }
}

Verdict Requests::refuse() {
  ++dropped_;
  ++refused_;
  return Verdict::Refused;
}

// Evicts the newest run of the client holding most, but only if it holds strictly more than the
// caller: caller 2, largest 3 evicts; largest 2 refuses.
bool Requests::make_room(size_t held) {
  auto most = runs_.end();
  for (auto i = runs_.begin(); i != runs_.end(); ++i)
    if (most == runs_.end() || i->second.size() > most->second.size()) most = i;
  if (most == runs_.end() || most->second.size() <= held) return false;
  most->second.pop_back();
  --runCount_;
  ++dropped_;
  ++refused_;
  if (most->second.empty()) {
    turns_.remove(most->first);
    runs_.erase(most);
  }
  return true;
}

Verdict Requests::queue(const Identity& client, std::string packets) {
  auto found = runs_.find(client);
  const size_t held = found != runs_.end() ? found->second.size() : 0;
  if (held >= kMaxRunsPerClient) return refuse();
  if (runCount_ >= kMaxRuns && !make_room(held)) return refuse();
  std::deque<std::string>& mine = runs_[client];
  // A client enters turns_ once, when its deque goes from empty to one run.
  if (mine.empty()) turns_.push_back(client);
  mine.push_back(std::move(packets));
  ++runCount_;
  return Verdict::Queued;
}

void Requests::stream(const Identity& client) {
  if (std::find(streaming_.begin(), streaming_.end(), client) != streaming_.end()) return;
  if (streaming_.size() < kMaxStreamingClients) {
    streaming_.push_back(client);
    return;
  }
  // Full: a client that no longer takes its batches gives its place up.
  const auto slow = std::find_if(streaming_.begin(), streaming_.end(),
                                 [this](const Identity& c) { return lagging_.count(c) != 0; });
  // Counted as refused whether or not a lagging client gives way; with none lagging the newcomer
  // is not added.
  ++refused_;
  if (slow == streaming_.end()) return;
  lagging_.erase(*slow);
  *slow = client;
}

void Requests::Delivered(const Identity& client, bool taken) {
  if (taken)
    lagging_.erase(client);
  else if (std::find(streaming_.begin(), streaming_.end(), client) != streaming_.end())
    lagging_.insert(client);
}

std::optional<Run> Requests::Next() {
  // Every client in turns_ has a non-empty deque in runs_, so mine is always found.
  if (turns_.empty()) return std::nullopt;
  const Identity client = turns_.front();
  turns_.pop_front();
  auto mine = runs_.find(client);
  Run run{client, std::move(mine->second.front())};
  mine->second.pop_front();
  --runCount_;
  // A client with more runs goes to the back: A with two runs and B with one are served A, B, A.
  if (mine->second.empty())
    runs_.erase(mine);
  else
    turns_.push_back(client);
  return run;
}

void Requests::Forget(const Identity& client) {
  auto mine = runs_.find(client);
  if (mine != runs_.end()) {
    runCount_ -= mine->second.size();
    runs_.erase(mine);
    turns_.remove(client);
  }
  pools_.erase(client);
  streaming_.erase(std::remove(streaming_.begin(), streaming_.end(), client), streaming_.end());
  lagging_.erase(client);
}

// Pools, streaming clients and counters survive a flush.
void Requests::Flush() {
  runs_.clear();
  turns_.clear();
  runCount_ = 0;
}

Counts Requests::Count() const {
  Counts c;
  c.runs = runCount_;
  c.clients = runs_.size();
  c.pools = pools_.size();
  for (const auto& entry : pools_) c.pooledPackets += entry.second.count;
  c.streaming = streaming_.size();
  c.dropped = dropped_;
  c.refused = refused_;
  return c;
}

}  // namespace aserver
