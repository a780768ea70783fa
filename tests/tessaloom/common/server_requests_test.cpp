// The sharing server's bookkeeping of what its clients send, apart from sockets: clients take
// turns, every queue is bounded, no number of clients shuts another out, and setUEIBytes runs
// are held back until whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "tessaloom/common/aServerRequests.h"

namespace {

using aserver::Requests;
using aserver::Verdict;
using Bytes = std::vector<uint8_t>;

Bytes echo(uint8_t n) { return {4, 2, 23, n}; }

Verdict offer(Requests& r, const std::string& client, const Bytes& frame) {
  return r.Offer(client, frame.data(), frame.size());
}

TEST(ServerRequests, ClientsTakeTurnsSoAFloodDelaysOthersByOneRunAtMost) {
  Requests r;
  for (uint8_t i = 0; i < 10; ++i) ASSERT_EQ(offer(r, "flood", echo(i)), Verdict::Queued);
  ASSERT_EQ(offer(r, "polite", echo(100)), Verdict::Queued);
  ASSERT_EQ(offer(r, "polite", echo(101)), Verdict::Queued);
  std::vector<std::string> order;
  while (auto run = r.Next()) order.push_back(run->client);
  const std::vector<std::string> expected{"flood", "polite", "flood", "polite", "flood", "flood",
                                          "flood", "flood", "flood", "flood", "flood", "flood"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(r.Count().runs, 0u);
}

TEST(ServerRequests, QueuesAndStreamingListAreBounded) {
  Requests r;
  size_t refused = 0;
  for (size_t i = 0; i < aserver::kMaxRunsPerClient + 10; ++i)
    refused += offer(r, "one", echo(uint8_t(i))) == Verdict::Refused;
  EXPECT_EQ(refused, 10u);
  EXPECT_EQ(r.Count().runs, aserver::kMaxRunsPerClient);
  // Clients enough to fill the queues exactly, each to its own bound.
  const size_t filling = aserver::kMaxRuns / aserver::kMaxRunsPerClient - 1;
  for (size_t c = 0; c < filling; ++c)
    for (size_t i = 0; i < aserver::kMaxRunsPerClient; ++i) offer(r, "c" + std::to_string(c), echo(uint8_t(i)));
  EXPECT_EQ(r.Count().runs, aserver::kMaxRuns);
  r.Forget("one");
  EXPECT_EQ(r.Count().runs, aserver::kMaxRuns - aserver::kMaxRunsPerClient);
  // More clients than the queues hold: each newcomer takes its share, and the bound holds.
  for (size_t c = filling; c < 40; ++c)
    for (size_t i = 0; i < aserver::kMaxRunsPerClient; ++i) offer(r, "c" + std::to_string(c), echo(uint8_t(i)));
  EXPECT_EQ(r.Count().runs, aserver::kMaxRuns);
  const Bytes enable{4, 7, 93, 0x81, 0x20, 4, 10, 5, 0};
  for (size_t c = 0; c < aserver::kMaxStreamingClients + 10; ++c) offer(r, "s" + std::to_string(c), enable);
  offer(r, "s0", enable);
  EXPECT_EQ(r.Streaming().size(), aserver::kMaxStreamingClients);
  EXPECT_EQ(r.Count().runs, aserver::kMaxRuns);
  r.Forget("s0");
  EXPECT_EQ(r.Streaming().size(), aserver::kMaxStreamingClients - 1);
  r.Flush();
  EXPECT_EQ(r.Count().runs, 0u);
  EXPECT_FALSE(r.Next().has_value());
}

TEST(ServerRequests, FramesThatAreNoPacketAndForceRoutesGoNowhere) {
  Requests r;
  const std::vector<Bytes> bad{{}, {4}, {4, 29}, {4, 3, 1, 2}, Bytes(31, 1)};
  for (const Bytes& frame : bad) EXPECT_EQ(offer(r, "a", frame), Verdict::Bad);
  EXPECT_EQ(offer(r, "a", {0xAF, 1, 1}), Verdict::Blocked);
  EXPECT_EQ(r.Count().runs, 0u);
  EXPECT_EQ(r.Count().dropped, bad.size());
  // Bytes after the packet a frame announces are not part of it.
  ASSERT_EQ(offer(r, "a", {4, 1, 23, 99, 98}), Verdict::Queued);
  EXPECT_EQ(r.Next()->packets, std::string("\x04\x01\x17", 3));
}

TEST(ServerRequests, ASetUEIBytesRunIsHeldUntilWholeAndOutOfSequencePacketsAreDropped) {
  Requests r;
  auto packet = [](uint8_t sequence) {
    Bytes p{4, 28, 3, 31 | 0x80, 0x20};
    p.resize(29, sequence);
    p.push_back(sequence);
    return p;
  };
  EXPECT_EQ(offer(r, "w", packet(0x80)), Verdict::Held);
  EXPECT_EQ(offer(r, "w", packet(0x81)), Verdict::Held);
  EXPECT_EQ(offer(r, "w", packet(0x83)), Verdict::Held);  // out of sequence: dropped
  EXPECT_EQ(r.Count().pooledPackets, 2u);
  EXPECT_EQ(offer(r, "other", packet(0x80)), Verdict::Held);  // runs are per client
  EXPECT_EQ(offer(r, "w", packet(0x02)), Verdict::Queued);
  const auto run = r.Next();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->client, "w");
  EXPECT_EQ(run->packets.size(), 3u * 30u);
  EXPECT_EQ(uint8_t(run->packets[29]), 0x80);
  EXPECT_EQ(uint8_t(run->packets[89]), 0x02);
  EXPECT_EQ(r.Count().pools, 1u);
  // A run that cannot end (its sequence number would pass 127) is let go.
  Requests endless;
  offer(endless, "w", packet(0x80));
  for (uint8_t s = 1; s <= 127; ++s) offer(endless, "w", packet(uint8_t(0x80 | s)));
  EXPECT_EQ(endless.Count().pools, 0u);
}

}  // namespace

// However many clients fill the shared queue, a newcomer is never shut out: the client holding
// the most gives way, until the newcomer holds as much as any; then it is refused.
TEST(ServerRequests, ANewcomerTakesItsShareOfFullQueuesFromTheClientsHoldingTheMost) {
  Requests r;
  constexpr size_t kHogs = aserver::kMaxRuns / aserver::kMaxRunsPerClient;
  for (size_t c = 0; c < kHogs; ++c)
    for (size_t i = 0; i < aserver::kMaxRunsPerClient; ++i)
      ASSERT_EQ(offer(r, "hog" + std::to_string(c), echo(uint8_t(i))), Verdict::Queued);
  ASSERT_EQ(r.Count().runs, aserver::kMaxRuns);
  size_t accepted = 0;
  for (size_t i = 0; i < aserver::kMaxRunsPerClient; ++i)
    accepted += offer(r, "new", echo(uint8_t(i))) == Verdict::Queued;
  // An even share of the clients now waiting (the others keep one more at most).
  const size_t share = aserver::kMaxRuns / (kHogs + 1);
  EXPECT_GE(accepted, share);
  EXPECT_LE(accepted, share + 1);
  EXPECT_EQ(r.Count().runs, aserver::kMaxRuns);
  // Each run it got cost a hog its newest one, each it did not get was refused.
  EXPECT_EQ(r.Count().refused, aserver::kMaxRunsPerClient);
  EXPECT_EQ(r.Count().dropped, aserver::kMaxRunsPerClient);
  // Its first run leaves within one round of turns, and the hogs lost their newest runs only.
  std::map<std::string, std::vector<uint8_t>> left;
  size_t newcomerAt = 0;
  for (size_t n = 0; auto run = r.Next(); ++n) {
    if (run->client == "new" && left["new"].empty()) newcomerAt = n;
    left[run->client].push_back(uint8_t(run->packets[3]));
  }
  EXPECT_LE(newcomerAt, kHogs);
  for (size_t c = 0; c < kHogs; ++c) {
    const std::vector<uint8_t>& kept = left["hog" + std::to_string(c)];
    ASSERT_GE(kept.size(), share);
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], i);
  }
}

TEST(ServerRequests, WhenHeldBackRunsAreFullTheOneFedLongestAgoGivesWay) {
  auto start = [](uint8_t tag) {
    Bytes p{4, 28, 3, 31 | 0x80, 0x20};
    p.resize(29, tag);
    p.push_back(0x80);
    return p;
  };
  auto next = [](uint8_t sequence, bool more) {
    Bytes p{4, 28, 3, 31 | 0x80, 0x20};
    p.resize(29, sequence);
    p.push_back(uint8_t(sequence | (more ? 0x80 : 0)));
    return p;
  };
  Requests r;
  ASSERT_EQ(offer(r, "writer", start(0)), Verdict::Held);
  for (size_t c = 0; c < aserver::kMaxPools - 1; ++c)
    ASSERT_EQ(offer(r, "idle" + std::to_string(c), start(1)), Verdict::Held);
  ASSERT_EQ(r.Count().pools, aserver::kMaxPools);
  // The writer goes on feeding its run while newcomers open theirs: the idle ones give way.
  for (uint8_t s = 1; s < 40; ++s) {
    ASSERT_EQ(offer(r, "writer", next(s, true)), Verdict::Held);
    ASSERT_EQ(offer(r, "new" + std::to_string(s), start(2)), Verdict::Held);
    EXPECT_EQ(r.Count().pools, aserver::kMaxPools);
  }
  ASSERT_EQ(offer(r, "writer", next(40, false)), Verdict::Queued);
  const auto run = r.Next();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->client, "writer");
  EXPECT_EQ(run->packets.size(), 41u * 30u);
  EXPECT_EQ(r.Count().refused, 39u);
}

TEST(ServerRequests, AFullStreamingListMakesRoomOnlyByAClientThatNoLongerTakesItsBatches) {
  Requests r;
  const Bytes enable{4, 7, 93, 0x81, 0x20, 4, 10, 5, 0};
  for (size_t c = 0; c < aserver::kMaxStreamingClients; ++c) offer(r, "s" + std::to_string(c), enable);
  ASSERT_EQ(r.Streaming().size(), aserver::kMaxStreamingClients);
  auto listed = [&](const std::string& client) {
    return std::find(r.Streaming().begin(), r.Streaming().end(), client) != r.Streaming().end();
  };
  offer(r, "late", enable);
  EXPECT_FALSE(listed("late"));
  EXPECT_EQ(r.Count().refused, 1u);
  // One that missed a batch and then took the next one is keeping up again.
  r.Delivered("s3", false);
  r.Delivered("s3", true);
  // A client that is not streaming is never marked.
  r.Delivered("late", false);
  offer(r, "late", enable);
  EXPECT_FALSE(listed("late"));
  r.Delivered("s7", false);
  offer(r, "late", enable);
  EXPECT_TRUE(listed("late"));
  EXPECT_FALSE(listed("s7"));
  EXPECT_TRUE(listed("s3"));
  EXPECT_EQ(r.Streaming().size(), aserver::kMaxStreamingClients);
  EXPECT_EQ(r.Count().refused, 3u);
}
