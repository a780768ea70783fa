/*
 * Drives the simulated module through its byte stream and checks what it sends back. Each packet
 * is an address byte, then a length byte counting what follows, then a command and its arguments.
 * Receive buffers bytes until a packet is whole, so the answers do not depend on how the stream is
 * split. Answers queue for TakeOutput, or for TakeLateOutput when delayed, and Emit's packets come
 * out one per frame from TakeFrames. Packets that get no answer and are not magic, force route or
 * heartbeat answer are kept whole in Received, while counters track magic packets, wrong heartbeat
 * answers and framing errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "sim/ModuleCore.h"

using modulesim::ModuleCore;
using modulesim::ModuleIdentity;
using Bytes = std::vector<uint8_t>;

namespace {

void feed(ModuleCore& core, const Bytes& bytes) { core.Receive(bytes.data(), bytes.size()); }

// An identity unlike the defaults, so an answer built from constants shows up.
ModuleIdentity Odd() {
  // Address 0x12 and a four-byte build whose bytes all differ, so the replies below show that the
  // build goes out most significant byte first.
  ModuleIdentity id;
  id.serial = 0x01234567;
  id.model = 0x9C;
  id.build = 0x0A0B0C0D;
  id.address = 0x12;
  return id;
}

}  // namespace

TEST(ModuleCore, AnswersTheMagicPacketWithAnEmptyPacketFromItsAddress) {
  ModuleCore core(Odd());
  feed(core, {0xAD, 0});
  EXPECT_EQ(core.TakeOutput(), (Bytes{0x12, 0}));
  EXPECT_EQ(core.MagicPackets(), 1u);
  EXPECT_FALSE(core.HasOutput());
  EXPECT_TRUE(core.Received().empty());
}

TEST(ModuleCore, AnswersQueriesAndRecordsWhatItDoesNotKnow) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;  // empty: no answer, and the request is recorded as received
  };
  // The model reply to {3, 0x48, 0x20} carries 0x08, 0x00 and then the model 0x9C. A build query
  // with 0x01 in place of 0xFF gets no reply, and neither does one with a byte too many.
  const Case cases[] = {
      {"build", {0x12, 2, 0x49, 0xFF}, {0x12, 6, 0x49, 0xFF, 0x0A, 0x0B, 0x0C, 0x0D}},
      {"model", {0x12, 3, 3, 0x48, 0x20}, {0x12, 4, 3, 0x08, 0x00, 0x9C}},
      {"debug echo", {0x12, 4, 23, 0, 7, 0xFF}, {0x12, 4, 23, 0, 7, 0xFF}},
      {"debug echo, command only", {0x12, 1, 23}, {0x12, 1, 23}},
      {"other module query", {0x12, 2, 0x49, 0x01}, {}},
      {"build query with a trailing byte", {0x12, 3, 0x49, 0xFF, 0}, {}},
      {"model of another index", {0x12, 3, 3, 0x48, 0x21}, {0x12, 4, 3, 0x08, 0x81, 26}},
      {"query for another module", {0x14, 2, 0x49, 0xFF}, {}},
      {"magic address with a payload", {0xAD, 1, 0}, {}},
      {"force route without its byte", {0xAF, 0}, {}},
      {"empty packet to the module", {0x12, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleCore core(Odd());
    feed(core, c.request);
    EXPECT_EQ(core.TakeOutput(), c.reply);
    // An unanswered request must be recorded exactly as sent, and an answered one must not be
    // recorded at all.
    if (c.reply.empty())
      EXPECT_EQ(core.Received(), std::vector<Bytes>{c.request});
    else
      EXPECT_TRUE(core.Received().empty());
    EXPECT_EQ(core.MagicPackets(), 0u);
    EXPECT_TRUE(core.ForceRoutes().empty());
  }
}

TEST(ModuleCore, RecordsForceRoutesInOrderWithoutAnswering) {
  ModuleCore core;
  feed(core, {0xAF, 1, 1, 0xAF, 1, 0, 0xAF, 1, 1});
  EXPECT_EQ(core.ForceRoutes(), (Bytes{1, 0, 1}));
  EXPECT_FALSE(core.HasOutput());
  EXPECT_TRUE(core.Received().empty());
}

TEST(ModuleCore, ChecksHeartbeatAnswersAgainstTheHeartbeatsItSent) {
  ModuleCore core;
  // State 0 goes out as {4, 2, 0, 0} and is answered by 2, while state 1 is answered by 3. Each
  // sent state accepts its answer once, and a repeat counts as wrong.
  core.SendHeartbeat(0);
  EXPECT_EQ(core.TakeOutput(), (Bytes{4, 2, 0, 0}));
  feed(core, {4, 2, 0, 2});  // answers the heartbeat
  EXPECT_EQ(core.WrongHeartbeatAnswers(), 0u);
  feed(core, {4, 2, 0, 2});  // a second answer to the same heartbeat
  EXPECT_EQ(core.WrongHeartbeatAnswers(), 1u);

  core.SendHeartbeat(1);
  EXPECT_EQ(core.TakeOutput(), (Bytes{4, 2, 0, 1}));
  feed(core, {4, 2, 0, 2});  // answers a state that was not sent
  feed(core, {4, 2, 0, 1});  // not an answer value at all
  EXPECT_EQ(core.WrongHeartbeatAnswers(), 3u);
  feed(core, {4, 2, 0, 3});
  EXPECT_EQ(core.WrongHeartbeatAnswers(), 3u);

  EXPECT_EQ(core.HeartbeatAnswers(), (Bytes{2, 2, 2, 1, 3}));
  EXPECT_FALSE(core.HasOutput());
  EXPECT_TRUE(core.Received().empty());
}

TEST(ModuleCore, EmitsFullPacketsWithARunningSequenceNumber) {
  ModuleCore core(Odd());
  core.Emit(2);
  core.Emit(1);
  const auto frames = core.TakeFrames();
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(frames[i].size(), 30u);
    EXPECT_EQ(frames[i][0], 0x12);
    EXPECT_EQ(frames[i][1], 28);
    EXPECT_EQ(frames[i][2], ModuleCore::kEmitCommand);
    // Bytes 3 to 5 hold the sequence number, most significant byte first, and the rest of every
    // frame is identical.
    EXPECT_EQ((Bytes{frames[i].begin() + 3, frames[i].begin() + 6}), (Bytes{0, 0, uint8_t(i)}));
    EXPECT_EQ((Bytes{frames[i].begin() + 6, frames[i].end()}), (Bytes{frames[0].begin() + 6, frames[0].end()}));
  }
  core.Emit(255);
  const auto more = core.TakeFrames();
  ASSERT_EQ(more.size(), 255u);
  // Two frames and then one came first, so 255 more run up to index 257 = 0x000101, showing that
  // the count carries past one byte.
  EXPECT_EQ((Bytes{more.back().begin() + 3, more.back().begin() + 6}), (Bytes{0, 1, 1}));  // 257
}

TEST(ModuleCore, PutsInjectedBytesIntoTheOutputInOrder) {
  ModuleCore core;
  core.SendHeartbeat(1);
  core.InjectRaw({5, 0, 4, 29});
  feed(core, {0xAD, 0});
  // Output keeps call order: the pending heartbeat, then the injected bytes untouched (even with a
  // length no packet has), then the magic answer from the default address 4.
  EXPECT_EQ(core.TakeOutput(), (Bytes{4, 2, 0, 1, 5, 0, 4, 29, 4, 0}));
}

TEST(ModuleCore, LeavesTheChosenNumberOfMagicPacketsUnanswered) {
  ModuleCore core;
  core.DropMagicAnswers(2);
  feed(core, {0xAD, 0, 0xAD, 0});
  EXPECT_FALSE(core.HasOutput());
  feed(core, {0xAD, 0, 0xAD, 0});
  EXPECT_EQ(core.TakeOutput(), (Bytes{4, 0, 4, 0}));
  // The dropped magic packets are still counted, and only the first two go unanswered.
  EXPECT_EQ(core.MagicPackets(), 4u);
}

TEST(ModuleCore, DelayedMagicAnswersAreLateOutput) {
  ModuleCore core;
  core.DelayMagicAnswers(250);
  core.SetWrongSecondAddress(true);
  feed(core, {0xAD, 0, 0xAD, 0, 4, 2, 0x49, 0xFF});
  // The build reply is not held back behind the late answers.
  EXPECT_EQ(core.TakeOutput(), (Bytes{4, 6, 0x49, 0xFF, 0, 0, 0x05, 0x14}));
  using Late = std::vector<std::pair<int, Bytes>>;
  // Each delayed answer carries the delay it was set to. With the wrong-second-address setting,
  // the second answer comes from 6 instead of 4, and taking them empties the queue.
  EXPECT_EQ(core.TakeLateOutput(), (Late{{250, {4, 0}}, {250, {6, 0}}}));
  EXPECT_TRUE(core.TakeLateOutput().empty());
  core.DelayMagicAnswers(0);
  feed(core, {0xAD, 0});
  EXPECT_EQ(core.TakeOutput(), (Bytes{4, 0}));
  EXPECT_TRUE(core.TakeLateOutput().empty());
}

TEST(ModuleCore, AnswersEverySecondMagicPacketFromTheNextAddressWhenTold) {
  ModuleCore core;
  core.SetWrongSecondAddress(true);
  feed(core, {0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0});
  EXPECT_EQ(core.TakeOutput(), (Bytes{4, 0, 6, 0, 4, 0, 6, 0}));
  core.SetWrongSecondAddress(false);
  feed(core, {0xAD, 0, 0xAD, 0});
  EXPECT_EQ(core.TakeOutput(), (Bytes{4, 0, 4, 0}));
}

TEST(ModuleCore, GivesTheSameAnswersHoweverTheBytesAreSplit) {
  const Bytes traffic{0xAD, 0,    0xAF, 1, 1, 4, 2, 0x49, 0xFF, 4,    3,   23, 1, 2,
                      4,    3,    3,    0x48, 0x20, 4, 2, 0, 2,  0xAD, 0};
  auto run = [&](const std::vector<size_t>& cuts) {
    ModuleCore core;
    core.SendHeartbeat(0);
    // The heartbeat's own bytes are taken out first so that only replies remain, while its state 0
    // still waits for the answer 2 inside traffic.
    core.TakeOutput();
    size_t from = 0;
    for (const size_t cut : cuts) {
      core.Receive(traffic.data() + from, cut - from);
      from = cut;
    }
    core.Receive(traffic.data() + from, traffic.size() - from);
    return std::make_tuple(core.TakeOutput(), core.ForceRoutes(), core.HeartbeatAnswers(), core.MagicPackets(),
                           core.WrongHeartbeatAnswers(), core.Received().size());
  };
  const auto whole = run({});
  EXPECT_EQ(std::get<0>(whole), (Bytes{4, 0, 4, 6, 0x49, 0xFF, 0, 0, 5, 0x14, 4, 3, 23, 1, 2, 4, 4, 3, 8, 0, 5, 4, 0}));
  EXPECT_EQ(std::get<1>(whole), (Bytes{1}));
  EXPECT_EQ(std::get<2>(whole), (Bytes{2}));
  EXPECT_EQ(std::get<3>(whole), 2u);
  EXPECT_EQ(std::get<4>(whole), 0u);
  EXPECT_EQ(std::get<5>(whole), 0u);
  // Every single cut point, both ends included, and a cut between every byte must all give the
  // same output and counters as one whole call.
  for (size_t cut = 0; cut <= traffic.size(); ++cut) EXPECT_EQ(run({cut}), whole) << "split at " << cut;
  std::vector<size_t> everyByte;
  for (size_t cut = 1; cut < traffic.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(run(everyByte), whole);
}

TEST(ModuleCore, SkipsBytesThatCannotStartAPacketAndFindsTheNextOne) {
  ModuleCore core;
  // 4, 29: a length no packet has; then 29, 0xAD: the same; then a magic packet.
  feed(core, {4, 29, 0xAD, 0});
  // Each unusable start costs one framing error and the scan moves on by one byte, so the magic
  // packet at offset 2 is still found.
  EXPECT_EQ(core.FramingErrors(), 2u);
  EXPECT_EQ(core.MagicPackets(), 1u);
  EXPECT_EQ(core.TakeOutput(), (Bytes{4, 0}));
}

TEST(ModuleCore, ForgetsAHalfReceivedPacketWhenTheLinkGoesAway) {
  ModuleCore core;
  feed(core, {4, 3, 23});
  core.SendHeartbeat(0);
  // ResetLink drops both the partial {4, 3, 23} and the queued heartbeat. The partial packet is
  // never recorded as received, and the next packet is read from a clean start.
  core.ResetLink();
  EXPECT_FALSE(core.HasOutput());
  feed(core, {0xAD, 0});
  EXPECT_EQ(core.TakeOutput(), (Bytes{4, 0}));
  EXPECT_TRUE(core.Received().empty());
}
