// The link engine over a wire the test holds the other end of: exact bytes both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/Eventually.h"
#include "support/WireStream.h"
#include "tessaloom/common/aLink.h"
#include "tessaloom/common/aLinkRecord.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Bytes kRouteOn = {0xAF, 0x01, 0x01};
const Bytes kRouteOff = {0xAF, 0x01, 0x00};
const Bytes kMagic = {0xAD, 0x00};
const Bytes kSixMagic = {0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0};

aPacket* packet(uint8_t address, Bytes payload) {
  return aPacket_CreateWithData(address, static_cast<uint32_t>(payload.size()), payload.data());
}

aErr put(aLinkId id, uint8_t address, Bytes payload) {
  aPacket* p = packet(address, std::move(payload));
  const aErr err = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  return err;
}

Bytes wire_of(const aPacket* p) {
  Bytes b = {p->address, p->dataSize};
  b.insert(b.end(), p->data, p->data + p->dataSize);
  return b;
}

struct LinkOverWire : testing::Test {
  void SetUp() override {
    id = aLink_Create(wire.MakeStream());
    ASSERT_NE(id, 0);
    ASSERT_TRUE(wire.WaitForWritten(kRouteOn));
  }
  void TearDown() override {
    wire.HoldWrites(false);
    if (id != 0) {
      EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
  }
  // Runs aLink_Sync while the test plays the module's side.
  std::future<aErr> sync() {
    return std::async(std::launch::async, [this] { return aLink_Sync(id); });
  }
  size_t magic_written() const { return CountBytes(wire.Written(), kMagic); }
  // Waits until a stop under way has told the threads to end (it does so right after it
  // reports the status).
  void stopping() {
    ASSERT_TRUE(Eventually([&] {
      const aLinkRecord* r = aLink_GetRecord(id);
      return aLink_GetStatus(id) == LINK_STOPPING && r != nullptr && !r->running;
    }));
  }

  WireStream wire;
  aLinkId id = 0;
};

int take_all(const aPacket*, void*) { return 1; }

int count_and_take(const aPacket*, void* counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return 1;
}

}  // namespace

TEST(LinkTable, IdsCountUpAndAreNeverReused) {
  WireStream wire;
  aLinkId a = aLink_Create(wire.MakeStream());
  aLinkId b = aLink_Create(wire.MakeStream());
  ASSERT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  const aLinkId first = a;
  EXPECT_EQ(aLink_Destroy(&a), aErrNone);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(aLink_GetStatus(first), LINK_NO_STREAM);

  // A rate outside the table makes nothing, not even an id.
  EXPECT_EQ(aLink_CreateSerial(0x1234, "/dev/null", 1200), 0);
  aLinkId c = aLink_Create(wire.MakeStream());
  EXPECT_EQ(c, b + 1);

  aLinkId never = c + 1000;
  EXPECT_EQ(aLink_GetStatus(never), LINK_NO_STREAM);
  EXPECT_EQ(aLink_Destroy(&never), aErrParam);
  EXPECT_EQ(never, 0);
  EXPECT_EQ(aLink_PutPacket(c + 1000, nullptr), aErrParam);
  EXPECT_EQ(aLink_ForceRoute(c + 1000, 1), aErrNotFound);
  EXPECT_EQ(aLink_GetPacket(c + 1000), nullptr);
  EXPECT_EQ(aLink_Destroy(&b), aErrNone);
  EXPECT_EQ(aLink_Destroy(&c), aErrNone);
  EXPECT_EQ(wire.Deletes(), 3u);
}

TEST_F(LinkOverWire, StopWritesEverythingQueuedThenReleasesTheRoute) {
  wire.HoldWrites(true);
  ASSERT_EQ(put(id, 4, {0x10}), aErrNone);  // taken by the send thread, which then waits
  ASSERT_TRUE(wire.WaitForHeldWrite());
  for (uint8_t i = 0; i < 10; ++i) ASSERT_EQ(put(id, 4, {0x20, i}), aErrNone);
  auto stopped = std::async(std::launch::async, [this] { return aLink_Stop(aLink_GetRecord(id)); });
  stopping();
  wire.HoldWrites(false);
  EXPECT_EQ(stopped.get(), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), LINK_STOPPED);

  Bytes expected = kRouteOn;
  expected.insert(expected.end(), {0x04, 0x01, 0x10});
  for (uint8_t i = 0; i < 10; ++i) expected.insert(expected.end(), {0x04, 0x02, 0x20, i});
  expected.insert(expected.end(), kRouteOff.begin(), kRouteOff.end());
  EXPECT_EQ(wire.Written(), expected);
  // A second stop touches nothing.
  EXPECT_EQ(aLink_Stop(aLink_GetRecord(id)), aErrNone);
  EXPECT_EQ(wire.Written(), expected);
}

TEST_F(LinkOverWire, TheDrainEndsAtTheFirstFailedWrite) {
  wire.HoldWrites(true);
  ASSERT_EQ(put(id, 4, {0x10}), aErrNone);
  ASSERT_TRUE(wire.WaitForHeldWrite());
  for (uint8_t i = 0; i < 10; ++i) ASSERT_EQ(put(id, 4, {0x20, i}), aErrNone);
  wire.FailWrites(aErrIO);
  const size_t before = wire.WriteAttempts();
  auto stopped = std::async(std::launch::async, [this] { return aLink_Stop(aLink_GetRecord(id)); });
  stopping();
  wire.HoldWrites(false);
  EXPECT_EQ(stopped.get(), aErrNone);
  // The held write, then one write of the drain: a dead peer is not tried eleven more times.
  EXPECT_EQ(wire.WriteAttempts() - before, 2u);
}

TEST_F(LinkOverWire, HandshakeNeedsTwoAnswersFromTheSameAddress) {
  auto synced = sync();
  ASSERT_TRUE(wire.WaitForWritten(kSixMagic));
  wire.Feed({0x04, 0x00, 0x06, 0x00});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(aLink_GetStatus(id), LINK_SYNCING);
  // Answers to later magic packets bring it into step.
  wire.Feed({0x04, 0x00, 0x04, 0x00});
  EXPECT_EQ(synced.get(), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);

  // An odd first byte is thrown away; the next two answers count.
  const size_t before = magic_written();
  synced = sync();
  ASSERT_TRUE(Eventually([&] { return magic_written() >= before + 6; }));
  wire.Feed({0x05, 0x04, 0x00, 0x04, 0x00});
  EXPECT_EQ(synced.get(), aErrNone);
  EXPECT_EQ(aLink_GetPacket(id), nullptr) << "the sync leaves nothing from before it";
}

TEST_F(LinkOverWire, AQuietModuleGetsSixMagicPacketsAtMostEveryInterval) {
  wire.Feed({0x04, 0x01, 0x55});  // received before the sync
  ASSERT_TRUE(Eventually([&] { return aLink_GetStatus(id) == LINK_RUNNING; }));
  const auto start = Clock::now();
  EXPECT_EQ(aLink_Sync(id), aErrNotReady);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const size_t magic = magic_written();
  EXPECT_EQ(magic % 6, 0u) << "whole groups only";
  EXPECT_GE(magic, 6u);
  EXPECT_LE(magic, 6u * static_cast<size_t>(took / 100 + 2)) << "no flood while the module is silent";
  EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

TEST_F(LinkOverWire, FramingErrorsRestartTheHandshake) {
  const std::vector<Bytes> garbage = {{0x05, 0x00}, {0x00}, {0x04, 29}};
  for (const Bytes& bad : garbage) {
    const size_t before = magic_written();
    wire.Feed(bad);
    ASSERT_TRUE(Eventually([&] { return aLink_GetStatus(id) == LINK_SYNCING; })) << int(bad[0]);
    ASSERT_TRUE(Eventually([&] { return magic_written() >= before + 6; }));
    wire.Feed({0x04, 0x00, 0x04, 0x00});
    EXPECT_TRUE(Eventually([&] { return aLink_GetStatus(id) == LINK_RUNNING; })) << int(bad[0]);
    // Let the handshake's interval pass so the next case starts its own.
    std::this_thread::sleep_for(150ms);
    aLink_DrainPackets(id, take_all, nullptr);
  }
}

TEST_F(LinkOverWire, ReadFailuresAreLeftThroughAHandshake) {
  wire.FailReads(aErrIO, 2);
  ASSERT_TRUE(Eventually([&] { return aLink_GetStatus(id) == LINK_SYNCING; }));
  wire.Feed({0x04, 0x00, 0x04, 0x00});
  EXPECT_TRUE(Eventually([&] { return aLink_GetStatus(id) == LINK_RUNNING; }));
}

TEST_F(LinkOverWire, HeartbeatsAreAnsweredAndKeptFromCallers) {
  wire.Feed({0x04, 0x02, 0x00, 0x00});
  EXPECT_TRUE(wire.WaitForWritten({0x04, 0x02, 0x00, 0x02}));
  wire.Feed({0x04, 0x02, 0x00, 0x01});
  EXPECT_TRUE(wire.WaitForWritten({0x04, 0x02, 0x00, 0x03}));
  wire.Feed({0x04, 0x03, 0x00, 0x01, 0x02});  // three bytes: an ordinary packet
  aPacket* got = aLink_AwaitPacket(id, 2000);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(wire_of(got), (Bytes{0x04, 0x03, 0x00, 0x01, 0x02}));
  aPacket_Destroy(&got);
  EXPECT_EQ(aLink_GetPacket(id), nullptr);

  // A filter that takes everything takes heartbeats too: nothing answers them.
  std::atomic<int> taken{0};
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, count_and_take, &taken), aErrNone);
  wire.Feed({0x04, 0x02, 0x00, 0x00, 0x04, 0x01, 0x77});
  ASSERT_TRUE(Eventually([&] { return taken == 2; }));
  EXPECT_EQ(CountBytes(wire.Written(), {0x04, 0x02, 0x00, 0x02}), 1u);
  EXPECT_EQ(aLink_GetPacket(id), nullptr);
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
  wire.Feed({0x04, 0x01, 0x78});
  got = aLink_AwaitPacket(id, 2000);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data[0], 0x78);
  aPacket_Destroy(&got);
}

TEST_F(LinkOverWire, PooledWritesFillFourKilobyteBlocks) {
  ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
  wire.HoldWrites(true);
  ASSERT_EQ(put(id, 4, {0x01}), aErrNone);  // keeps the send thread busy while the rest queue
  ASSERT_TRUE(wire.WaitForHeldWrite());
  Bytes payload(28, 0x5A);
  for (int i = 0; i < 200; ++i) {
    payload[0] = static_cast<uint8_t>(i);
    ASSERT_EQ(put(id, 4, payload), aErrNone);
  }
  const size_t before = wire.Writes().size();
  wire.HoldWrites(false);
  ASSERT_TRUE(wire.WaitFor([](const Bytes& w) { return w.size() >= 3 + 3 + 200 * 30; }));
  const auto writes = wire.Writes();
  ASSERT_EQ(writes.size(), before + 3);
  EXPECT_EQ(writes[before + 1].size(), 136u * 30);
  EXPECT_EQ(writes[before + 2].size(), 64u * 30);
  EXPECT_EQ(writes[before + 2][2], 136) << "in queue order";
}

TEST_F(LinkOverWire, ForceRouteAndModuleQueries) {
  ASSERT_EQ(aLink_ForceRoute(id, 1), aErrNone);
  EXPECT_TRUE(wire.WaitFor([](const Bytes& w) { return CountBytes(w, kRouteOn) == 2; }));

  auto address = std::async(std::launch::async, [this] {
    uint8_t a = 0;
    const aErr err = engine::_aLink_GetModuleAddress(id, &a);
    return std::make_pair(err, a);
  });
  ASSERT_TRUE(wire.WaitForWritten(kMagic));
  wire.Feed({0x06, 0x00});
  EXPECT_EQ(address.get(), std::make_pair(aErrNone, uint8_t{6}));

  struct Case {
    Bytes answer;
    aErr err;
    uint8_t model;
  } cases[] = {
      {{0x06, 0x04, 0x03, 0x08, 0x00, 0x05}, aErrNone, 5},
      {{0x06, 0x04, 0x04, 0x08, 0x00, 0x05}, aErrIO, 0},  // another class
      {{0x08, 0x04, 0x03, 0x08, 0x00, 0x05}, aErrIO, 0},  // another module
      {{0x06, 0x05, 0x03, 0x08, 0x00, 0x05, 0x00}, aErrIO, 0},
  };
  for (const Case& c : cases) {
    const size_t asked = CountBytes(wire.Written(), {0x06, 0x03, 0x03, 0x48, 0x20});
    auto model = std::async(std::launch::async, [this] {
      uint8_t m = 0;
      const aErr err = engine::_aLink_GetModel(id, 6, &m);
      return std::make_pair(err, m);
    });
    ASSERT_TRUE(wire.WaitFor([&](const Bytes& w) { return CountBytes(w, {0x06, 0x03, 0x03, 0x48, 0x20}) > asked; }));
    wire.Feed(c.answer);
    EXPECT_EQ(model.get(), std::make_pair(c.err, c.model));
  }
  uint8_t unused = 0;
  EXPECT_EQ(engine::_aLink_GetModuleAddress(id, &unused), aErrTimeout);
}

TEST_F(LinkOverWire, AwaitFirstGivesUpAtOnceWhileOutOfStep) {
  auto synced = sync();
  ASSERT_TRUE(Eventually([&] { return aLink_GetStatus(id) == LINK_SYNCING; }));
  const auto start = Clock::now();
  EXPECT_EQ(aLink_AwaitFirst(id, take_all, nullptr, 5000), nullptr);
  EXPECT_LT(Clock::now() - start, 1000ms) << "not the full wait";
  ASSERT_TRUE(wire.WaitForWritten(kSixMagic));
  wire.Feed({0x04, 0x00, 0x04, 0x00});
  EXPECT_EQ(synced.get(), aErrNone);
  wire.Feed({0x04, 0x01, 0x42});
  aPacket* got = aLink_AwaitFirst(id, take_all, nullptr, 2000);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data[0], 0x42);
  aPacket_Destroy(&got);
}

TEST_F(LinkOverWire, ALinkOverACallersStreamCannotBeReset) {
  ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
  std::atomic<int> taken{0};
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, count_and_take, &taken), aErrNone);
  EXPECT_EQ(aLink_Reset(id), aErrParam);
  EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);
  EXPECT_TRUE(aLink_GetRecord(id)->pooled);
  ASSERT_EQ(put(id, 4, {0x31}), aErrNone);
  EXPECT_TRUE(wire.WaitForWritten({0x04, 0x01, 0x31}));
  wire.Feed({0x04, 0x01, 0x32});
  EXPECT_TRUE(Eventually([&] { return taken == 1; })) << "the user's filter is still in place";
  // Never stopped (no route release), never given another stream, the caller's still open.
  EXPECT_EQ(CountBytes(wire.Written(), kRouteOff), 0u);
  EXPECT_EQ(CountBytes(wire.Written(), kRouteOn), 1u);
  EXPECT_EQ(wire.Deletes(), 0u);
}

namespace {

// A caller's stream whose every read fails: the link's start never sees it running. It
// counts the calls that reach it after its delete, which only a thread left running can make.
struct FailingStream {
  std::atomic<bool> deleted{false};
  std::atomic<int> reads{0};
  std::atomic<int> callsAfterDelete{0};
};
FailingStream g_failing;

aErr failing_get(uint8_t*, void*) {
  if (g_failing.deleted) ++g_failing.callsAfterDelete;
  ++g_failing.reads;
  return aErrIO;
}
aErr failing_write(const uint8_t*, size_t, void*) {
  if (g_failing.deleted) ++g_failing.callsAfterDelete;
  return aErrNone;
}
aErr failing_put(const uint8_t* byte, void* reference) { return failing_write(byte, 1, reference); }
aErr failing_delete(void*) {
  g_failing.deleted = true;
  return aErrNone;
}

}  // namespace

// A start that fails leaves no thread behind: both pipes are joined before the record and the
// stream are freed, so nothing reads or writes the stream after its delete.
TEST(LinkTable, AFailedStartJoinsItsThreadsBeforeTheLinkIsFreed) {
  // The receive pipe reports running for an instant before its first read fails; a start that
  // happened to look just then succeeds, and the case is tried again.
  bool failed = false;
  for (int attempt = 0; attempt < 3 && !failed; ++attempt) {
    g_failing.deleted = false;
    g_failing.reads = 0;
    aLinkId id = aLink_Create(aStream_Create(failing_get, failing_put, failing_write, failing_delete, nullptr));
    failed = id == 0;
    if (!failed) aLink_Destroy(&id);
  }
  ASSERT_TRUE(failed) << "the start never failed";
  EXPECT_TRUE(g_failing.deleted);
  EXPECT_GT(g_failing.reads.load(), 0) << "the receive pipe ran";
  std::this_thread::sleep_for(300ms);  // longer than the receive pipe's pause after a failed read
  EXPECT_EQ(g_failing.callsAfterDelete.load(), 0);
}
