#pragma once
// What the sharing server does with the packet frames its clients send, apart from any socket:
// which frames are bad, which ask for stream packets, which setUEIBytes packets are held back
// until their run is complete, and in which order the runs go to the module. Every client gets
// a queue of its own and the queues take turns, so one client flooding the server delays
// another by at most one packet exchange. Everything is bounded: the queues, the held-back
// runs and the list of streaming clients.
//
// A client is one connection, and one peer may hold many. So that no number of connections
// can take what all clients share, a client that holds less than the others is never turned
// away because a shared bound is reached: the one that holds the most gives way instead (its
// newest run, the held-back run fed longest ago, a streaming place whose batches it no longer
// takes). Only a client past its own bound, or holding as much as anybody, is refused.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace aserver {

// A client's routing identity, as the frontend reports it.
using Identity = std::string;

// Bounds.
constexpr size_t kMaxRunsPerClient = 64;
constexpr size_t kMaxRuns = 1024;
constexpr size_t kMaxPools = 64;
// Each streaming client may have this many batches waiting in its connection (see the server's
// send queue): the list is kept short enough that those stay within a few tens of MiB.
constexpr size_t kMaxStreamingClients = 64;
// A held-back run that sees this many UEI packets from any client without being completed
// is dropped.
constexpr uint32_t kPoolTimeToLive = 2000;

// Packets to pass to the module in one uninterrupted go, in wire form back to back.
struct Run {
  Identity client;
  std::string packets;
};

enum class Verdict {
  Bad,      // not one packet: dropped
  Blocked,  // a force-route packet: clients may not change the shared link's routing
  Held,     // part of a setUEIBytes run still coming in
  Refused,  // past the client's own bound, or the queues are full and it holds the most: dropped
  Queued,   // a run is waiting for its turn
};

struct Counts {
  size_t runs = 0;
  size_t clients = 0;  // with at least one run waiting
  size_t pools = 0;
  size_t pooledPackets = 0;
  size_t streaming = 0;
  uint64_t dropped = 0;  // Bad, Refused and out-of-sequence packets, pools aged out or given way
  uint64_t refused = 0;  // of those, what a client lost for being past its share: its own bound,
                         // or a shared one that it held the most of
};

// The packet a frame carries: address, length L, L data bytes; false for anything that is not
// 2 to 30 bytes with a length byte that fits. Bytes after the packet are not looked at.
bool ParsePacketFrame(const uint8_t* frame, size_t size, uint8_t* address, uint8_t* length, const uint8_t** data);

class Requests {
 public:
  Verdict Offer(const Identity& client, const uint8_t* frame, size_t size);
  // The next run, taking the clients in turn; none when nothing waits.
  std::optional<Run> Next();
  // The client is gone: its runs, its held-back run and its place among the streaming clients.
  void Forget(const Identity& client);
  // Drops every run waiting (held-back runs stay).
  void Flush();
  // Whether the client took the last frame sent to it. A streaming client that did not may give
  // its place to a newcomer when the list is full.
  void Delivered(const Identity& client, bool taken);

  const std::vector<Identity>& Streaming() const { return streaming_; }
  Counts Count() const;

 private:
  struct Pool {
    std::string packets;
    size_t count = 1;
    uint8_t lastSequence = 0;
    uint32_t timeToLive = kPoolTimeToLive;
    uint64_t fed = 0;  // when a packet last came for it, in frames offered
  };

  // True when the packet went into a pool (or was dropped out of sequence); *run is then set
  // to a finished run, if it finished one.
  bool pool(const Identity& client, const std::string& packet, const uint8_t* data, uint8_t length,
            std::optional<std::string>* run);
  void age();
  Verdict queue(const Identity& client, std::string packets);
  // Makes room for one more run of a client that holds `held`; false when it holds the most.
  bool make_room(size_t held);
  void stream(const Identity& client);
  Verdict refuse();

  std::map<Identity, std::deque<std::string>> runs_;
  std::list<Identity> turns_;  // clients with runs waiting, the next one first
  size_t runCount_ = 0;
  std::map<Identity, Pool> pools_;
  std::vector<Identity> streaming_;
  std::set<Identity> lagging_;  // streaming clients that did not take their last batch
  uint64_t offered_ = 0;
  uint64_t dropped_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace aserver
