// The sharing server's bookkeeping of what its clients send, apart from sockets: clients take
// turns, every queue is bounded, and setUEIBytes runs are held back until whole.
#include <gtest/gtest.h>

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
  for (size_t c = 0; c < 40; ++c)
    for (size_t i = 0; i < aserver::kMaxRunsPerClient; ++i) offer(r, "c" + std::to_string(c), echo(uint8_t(i)));
  EXPECT_EQ(r.Count().runs, aserver::kMaxRuns);
  const Bytes enable{4, 7, 93, 0x81, 0x20, 4, 10, 5, 0};
  for (size_t c = 0; c < aserver::kMaxStreamingClients + 10; ++c) offer(r, "s" + std::to_string(c), enable);
  offer(r, "s0", enable);
  EXPECT_EQ(r.Streaming().size(), aserver::kMaxStreamingClients);
  r.Forget("s0");
  EXPECT_EQ(r.Streaming().size(), aserver::kMaxStreamingClients - 1);
  r.Forget("one");
  EXPECT_EQ(r.Count().runs, aserver::kMaxRuns - aserver::kMaxRunsPerClient);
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
