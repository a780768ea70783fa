/*
 * Exercises the packet log, a fixed byte ring of direction-tagged records that drops the oldest
 * records to fit new ones. A link writes what it sends and receives into this ring once packet
 * debugging is enabled. A logger thread calls a pass function with a file handle to write records
 * out. The tests cover ring sizing and errors, the text lines written, the effect of disabling, a
 * logger that disables itself, and idle sleeping.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/Eventually.h"
#include "support/Process.h"
#include "support/WireStream.h"
#include "tessaloom/common/aLink.h"
#include "tessaloom/common/aPacketLog.h"

namespace {

using namespace std::chrono_literals;

// Reads one record into a buffer of capacity bytes. Length goes in as the capacity and comes back
// as the record's size, and on any error the result is empty.
Bytes take(aPacketLog* log, uint8_t* direction, aErr* err, uint32_t capacity = 255) {
  Bytes out(capacity);
  uint32_t length = capacity;
  *err = aPacketLog_Get(log, direction, &length, out.data());
  out.resize(*err == aErrNone ? length : 0);
  return out;
}

}  // namespace

TEST(PacketLog, TheRingDropsOldRecordsForNewOnes) {
  aPacketLog* log = aPacketLog_Create(16);
  ASSERT_NE(log, nullptr);
  const Bytes five = {1, 2, 3, 4, 5};
  const Bytes fourteen(14, 9);
  // A record too big for the 16-byte ring is refused and not stored: the gets below find only the
  // records put after it.
  EXPECT_EQ(aPacketLog_Put(log, 1, 14, fourteen.data()), aErrOverrun);
  ASSERT_EQ(aPacketLog_Put(log, 1, 5, five.data()), aErrNone);
  ASSERT_EQ(aPacketLog_Put(log, 2, 5, five.data()), aErrNone);
  ASSERT_EQ(aPacketLog_Put(log, 3, 5, five.data()), aErrNone);  // 21 bytes do not fit: the first goes

  uint8_t direction = 0;
  aErr err = aErrNone;
  // Too small a buffer leaves the record where it is and says how long it is.
  uint32_t small = 2;
  uint8_t two[2];
  EXPECT_EQ(aPacketLog_Get(log, &direction, &small, two), aErrOverrun);
  EXPECT_EQ(small, 5u);
  EXPECT_EQ(take(log, &direction, &err), five);
  // Direction 2 comes first because the record put with direction 1 was dropped to make room.
  EXPECT_EQ(direction, 2);
  EXPECT_EQ(take(log, &direction, &err), five);
  EXPECT_EQ(direction, 3);
  take(log, &direction, &err);
  EXPECT_EQ(err, aErrNotFound);

  // The length travels in one byte.
  aPacketLog* big = aPacketLog_Create(4096);
  const Bytes long_record(256, 'x');
  // 256 does not fit in the length byte, so it gives aErrParam; 255 is the most one record can
  // carry.
  EXPECT_EQ(aPacketLog_Put(big, 3, 256, long_record.data()), aErrParam);
  EXPECT_EQ(aPacketLog_Put(big, 3, 255, long_record.data()), aErrNone);
  EXPECT_EQ(take(big, &direction, &err).size(), 255u);
  EXPECT_EQ(aPacketLog_Destroy(&big), aErrNone);
  EXPECT_EQ(big, nullptr);
  EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
}

TEST(PacketLog, ALinkRecordsBothDirectionsAndTheLoggerWritesThemOut) {
  WireStream wire;
  aLinkId id = aLink_Create(wire.MakeStream());
  ASSERT_NE(id, 0);
  // Disabling before any Enable gives aErrNotReady. The size may be set only while debugging is
  // off: past aPACKETLOG_MAX_SIZE it gives aErrParam, and once enabled it gives aErrBusy.
  EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNotReady);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, int64_t{aPACKETLOG_MAX_SIZE} + 1), aErrParam);
  ASSERT_EQ(aLink_PacketDebug_SetLogSize(id, 1024), aErrNone);
  ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 2048), aErrBusy);

  TempDir dir;
  const std::string path = dir / "packets.log";
  aLogger* logger = aLogger_Create(id, aLink_PacketDebug_LogPass, path.c_str());
  ASSERT_NE(logger, nullptr);
  ASSERT_EQ(aLogger_Enable(logger), aErrNone);
  EXPECT_EQ(aLogger_Enable(logger), aErrNone);

  const uint8_t out[] = {0x30};
  // Address 4 with one data byte 0x30 goes out as 3 bytes, which the logger writes as "3 > 0x4 0x1
  // 0x30": the byte count, > for sent, then each byte in hex.
  aPacket* p = aPacket_CreateWithData(4, 1, out);
  ASSERT_EQ(aLink_PutPacket(id, p), aErrNone);
  aPacket_Destroy(&p);
  // Bytes fed to the wire arrive as if the module sent them, and are logged with < for received.
  wire.Feed({0x04, 0x02, 0x11, 0x22});
  // A text record longer than 64 bytes must not stop the logger.
  const std::string note(100, 'n');
  ASSERT_EQ(aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, static_cast<uint32_t>(note.size()),
                                    reinterpret_cast<const uint8_t*>(note.data())),
            aErrNone);
  wire.Feed({0x04, 0x01, 0x33});
  const std::string expected_out = "3 > 0x4 0x1 0x30 \r\n";
  const std::string expected_in = "4 < 0x4 0x2 0x11 0x22 \r\n";
  const std::string expected_text = "100 < " + note + "\r\n";
  const std::string expected_last = "3 < 0x4 0x1 0x33 \r\n";
  // The send and receive threads record in their own time: wait for all four.
  const auto has_all = [&] {
    const std::string text = ReadFile(path);
    for (const std::string* line : {&expected_out, &expected_in, &expected_text, &expected_last})
      if (text.find(*line) == std::string::npos) return false;
    return true;
  };
  EXPECT_TRUE(Eventually(has_all)) << ReadFile(path);
  // Disabled, the log keeps what it has and takes nothing new.
  EXPECT_EQ(aLogger_Disable(logger), aErrNone);
  EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
  wire.Feed({0x04, 0x01, 0x44});
  // The sleep gives the receive thread time to take the 0x44 packet. The logger had already
  // drained the four records, so aErrNotFound shows that packet was not recorded.
  std::this_thread::sleep_for(100ms);
  uint8_t direction = 0;
  uint8_t buffer[255];
  uint32_t length = sizeof buffer;
  EXPECT_EQ(aLink_PacketDebug_Read(id, &direction, &length, buffer), aErrNotFound);
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
  EXPECT_EQ(logger, nullptr);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

namespace {

// Global because the pass callback is a plain function with no context pointer; stop_myself
// reaches its own logger through it.
aLogger* g_self_stopping = nullptr;
std::atomic<int> g_passes{0};

bool stop_myself(aFileHandle, int32_t) {
  ++g_passes;
  // Disables the logger from inside its own pass, and returns false as an idle pass does.
  aLogger_Disable(g_self_stopping);
  return false;
}

}  // namespace

TEST(PacketLog, ALoggerMayStopItselfAndDestroyStillJoinsIt) {
  TempDir dir;
  g_self_stopping = aLogger_Create(0, stop_myself, (dir / "log").c_str());
  ASSERT_NE(g_self_stopping, nullptr);
  ASSERT_EQ(aLogger_Enable(g_self_stopping), aErrNone);
  EXPECT_TRUE(Eventually([] { return g_passes.load() > 0; }));
  // After the first pass, 20 ms leaves room for a second one had the thread kept running.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g_passes.load(), 1) << "disabled from within, the thread ended";
  EXPECT_EQ(aLogger_Destroy(&g_self_stopping), aErrNone);
  // A path whose directory does not exist makes Create fail.
  EXPECT_EQ(aLogger_Create(0, stop_myself, (dir / "missing/log").c_str()), nullptr);
}

namespace {

std::atomic<int> g_idle_passes{0};

bool find_nothing(aFileHandle, int32_t) {
  ++g_idle_passes;
  return false;
}

}  // namespace

// A logger with nothing to write sleeps between passes: a few hundred passes a second at
// most, where one that looked again at once would make millions (its CPU time while idle is
// logger_idle_bench's to report).
TEST(PacketLog, AnIdleLoggerSleepsBetweenPasses) {
  TempDir dir;
  aLogger* logger = aLogger_Create(0, find_nothing, (dir / "log").c_str());
  ASSERT_NE(logger, nullptr);
  ASSERT_EQ(aLogger_Enable(logger), aErrNone);
  // Counting starts after the first pass, so thread start-up is outside the window.
  ASSERT_TRUE(Eventually([] { return g_idle_passes.load() > 0; }));
  const int passes = g_idle_passes.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int made = g_idle_passes.load() - passes;
  EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
  // The limit is 1000 passes per second of window, for example 500 for 0.5 s.
  EXPECT_LE(made, int(window * 1000)) << "passes in " << window << " s";
}
