// The serial download client over a serial line (a pseudo-terminal) against the simulated ROM:
// whole exchanges, a line that carries bytes at its real rate, stray bytes another protocol
// left in the ROM, and a far end that stops reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "sim/ImxPtyRom.h"
#include "support/ByteRuns.h"
#include "support/Eventually.h"
#include "support/SdpReplies.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLineRate = 115200;

using bytetest::Concat;
using bytetest::Pattern;

// A command as it goes over the line: without its report number.
Bytes onLine(const Bytes& packet) { return Bytes(packet.begin() + 1, packet.end()); }

std::unique_ptr<SDPLoader> serialLoader(const std::string& path) {
  auto loader = std::make_unique<SDPLoader>();
  loader->setLoader(std::make_unique<Serial_SDPLoader>(path));
  return loader;
}

// Writes bytes onto the port as another program would, and lets go of it.
void writeAsAnotherProgram(const std::string& path, const Bytes& bytes) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
}

// What the LPC probe leaves on a port where no LPC chip answers: "?", the line end that
// follows it, and zeros up to a whole 16-byte command.
Bytes lpcProbeLeftovers() {
  Bytes b{'?', '\r', '\n'};
  b.resize(16, 0);
  return b;
}

}  // namespace

TEST(SdpSerial, LoadsReadsAndJumpsAt115200WithoutReportNumbers) {
  imxsim::ImxPtyRom rom(imxsim::SdpRomOptions{});
  auto loader = serialLoader(rom.Path());
  ASSERT_EQ(loader->init(), SDPLoader::SDP_OK);
  EXPECT_EQ(rom.HostSpeed(), 115200u);

  const Bytes data = Pattern(2500);
  EXPECT_EQ(loader->writeLoader(data, 0x20000000), SDPLoader::SDP_OK);
  EXPECT_EQ(rom.With([](imxsim::SdpRom& r) { return r.Memory(0x20000000, 2500); }), data);
  // On the line: the status command and the write command as 16 bytes each, then the data as
  // it is.
  const Bytes status = SDPLoader::CommandPacket(SDPLoader::CMD_ERROR_STATUS, 0, 0, 0);
  const Bytes write = SDPLoader::CommandPacket(SDPLoader::CMD_WRITE_FILE, 0x20000000, 0x20, 2500);
  EXPECT_EQ(rom.Received(), Concat({onLine(status), onLine(write), data}));

  uint64_t fingerprint = 0;
  EXPECT_EQ(loader->getFingerprint(fingerprint), SDPLoader::SDP_OK);
  EXPECT_EQ(fingerprint, 0x5566778811223344ull);

  loader->startLoader(0x20000400);
  EXPECT_EQ(rom.With([](imxsim::SdpRom& r) { return r.TakeJump(); }), std::optional<uint32_t>(0x20000400));
}

TEST(SdpSerial, LoadsOnALineThatCarriesBytesAtItsRealRate) {
  // The chip answers a write only once its last byte has come down the line: at 115200 bit/s
  // 1 KiB takes about 90 ms, so the reply window may not open while the data is still leaving.
  // The next command must not reach the ROM while it still takes data either.
  imxsim::SerialLineOptions line;
  line.bitsPerSecond = kLineRate;
  for (const size_t size : {size_t{2500}, size_t{6000}}) {
    imxsim::ImxPtyRom rom(imxsim::SdpRomOptions{}, line);
    auto loader = serialLoader(rom.Path());
    ASSERT_EQ(loader->init(), SDPLoader::SDP_OK);
    const Bytes data = Pattern(size);
    EXPECT_EQ(loader->writeLoader(data, 0x20000000), SDPLoader::SDP_OK) << size;
    EXPECT_EQ(rom.With([&](imxsim::SdpRom& r) { return r.Memory(0x20000000, size); }), data) << size;
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader->getFingerprint(fingerprint), SDPLoader::SDP_OK) << size;
    EXPECT_EQ(fingerprint, 0x5566778811223344ull) << size;
    loader->startLoader(0x20000000);
    EXPECT_EQ(rom.With([](imxsim::SdpRom& r) { return r.TakeJump(); }), std::optional<uint32_t>(0x20000000)) << size;
    // Every command arrived whole, in order, and none while the ROM still took data.
    std::vector<uint8_t> types;
    for (const auto& c : rom.With([](imxsim::SdpRom& r) { return r.Commands(); })) types.push_back(c.type);
    EXPECT_EQ(types, (std::vector<uint8_t>{0x05, 0x04, 0x01, 0x01, 0x0B})) << size;
  }
}

TEST(SdpSerial, StaleInputBeforeACommandIsNotTakenForItsAnswer) {
  imxsim::SdpRomOptions options;
  options.fault = imxsim::SdpFault::Silent;
  imxsim::ImxPtyRom rom(options);
  auto loader = serialLoader(rom.Path());
  ASSERT_EQ(loader->init(), SDPLoader::SDP_OK);
  // What an earlier exchange left on the line: a whole answer. A chip that says nothing must
  // not pass the connection check on it.
  rom.InjectBytes(SdpSerialReply(0x88888888));
  ASSERT_TRUE(Eventually([&] { return rom.PendingOutput() == 0; }));
  EXPECT_EQ(loader->writeLoader(Pattern(64), 0x20000000), SDPLoader::SDP_NO_ANSWER);
  for (const auto& command : rom.With([](imxsim::SdpRom& r) { return r.Commands(); }))
    EXPECT_EQ(command.type, SDPLoader::CMD_ERROR_STATUS);

  rom.With([](imxsim::SdpRom& r) { r.SetFault(imxsim::SdpFault::None); });
  rom.InjectBytes(SdpSerialReply(0x12345678));
  ASSERT_TRUE(Eventually([&] { return rom.PendingOutput() == 0; }));
  EXPECT_EQ(loader->writeLoader(Pattern(64), 0x20000000), SDPLoader::SDP_OK);
}

TEST(SdpSerial, EveryFaultOfTheRomEndsInItsCodeWithinBoundedTime) {
  const struct {
    imxsim::SdpFault fault;
    int expected;
    int alsoAccepted;
  } cases[] = {
      {imxsim::SdpFault::Silent, SDPLoader::SDP_NO_ANSWER, SDPLoader::SDP_NO_ANSWER},
      // A pseudo-terminal may take all the data before the ROM's answer arrives, which then
      // stands where the final status belongs. HID, answered report by report, always gets
      // code 3 (UsbSdp.HidFaultsEndInTheirCodes).
      {imxsim::SdpFault::AnswerDuringData, SDPLoader::SDP_ABORTED, SDPLoader::SDP_NOT_COMPLETE},
      {imxsim::SdpFault::BadFinalStatus, SDPLoader::SDP_NOT_COMPLETE, SDPLoader::SDP_NOT_COMPLETE},
      {imxsim::SdpFault::ShortReply, SDPLoader::SDP_NO_ANSWER, SDPLoader::SDP_NO_ANSWER},
      {imxsim::SdpFault::StaleReply, SDPLoader::SDP_NO_ANSWER, SDPLoader::SDP_NO_ANSWER},
      {imxsim::SdpFault::Chatter, SDPLoader::SDP_NO_ANSWER, SDPLoader::SDP_NO_ANSWER},
  };
  for (const auto& c : cases) {
    imxsim::SdpRomOptions options;
    options.fault = c.fault;
    imxsim::ImxPtyRom rom(options);
    auto loader = serialLoader(rom.Path());
    ASSERT_EQ(loader->init(), SDPLoader::SDP_OK);
    const auto started = Clock::now();
    const int result = loader->writeLoader(Pattern(5000), 0x20000000);
    EXPECT_TRUE(result == c.expected || result == c.alsoAccepted) << int(c.fault) << ": " << result;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << int(c.fault);
    // Only the bad final status comes after a write the ROM kept.
    EXPECT_EQ(rom.With([](imxsim::SdpRom& r) { return r.Writes().size(); }),
              c.fault == imxsim::SdpFault::BadFinalStatus ? 1u : 0u)
        << int(c.fault);
  }
}

TEST(SdpSerial, APortThatIsNotATerminalOrIsMissingDoesNotOpen) {
  EXPECT_EQ(serialLoader("/dev/null")->init(), SDPLoader::SDP_INIT_FAILED);
  EXPECT_EQ(serialLoader("/nonexistent/tty")->init(), SDPLoader::SDP_INIT_FAILED);
  // A transport that never opened has no descriptor to close: standard input stays open.
  const int before = fcntl(0, F_GETFD);
  { Serial_SDPLoader unopened("/dev/null"); }
  { Serial_SDPLoader refused("/dev/null"); refused.init(); }
  EXPECT_EQ(fcntl(0, F_GETFD), before);
}

TEST(SdpSerial, TheRomKeepsPartOfACommandHoweverLongTheLineIsQuiet) {
  // A ROM counts bytes into 16-byte commands and has no clock for a half-received one: three
  // stray bytes and, a long silence later, thirteen more make one command of the two.
  imxsim::ImxPtyRom rom(imxsim::SdpRomOptions{});
  const Bytes status = onLine(SDPLoader::CommandPacket(SDPLoader::CMD_ERROR_STATUS, 0, 0, 0));
  writeAsAnotherProgram(rom.Path(), {'?', '\r', '\n'});
  ASSERT_TRUE(Eventually([&] { return rom.With([](imxsim::SdpRom& r) { return r.PartialCommand(); }) == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writeAsAnotherProgram(rom.Path(), Bytes(status.begin(), status.begin() + 13));
  ASSERT_TRUE(Eventually([&] { return rom.Received().size() == 16; }));
  const auto commands = rom.With([](imxsim::SdpRom& r) { return r.Commands(); });
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].type, '?');
  EXPECT_EQ(rom.With([](imxsim::SdpRom& r) { return r.PartialCommand(); }), 0u);
}

TEST(SdpSerial, AWholeCommandOfStrayBytesIsIgnoredAndOurCommandsFollowAligned) {
  // The LPC probe on a port without an LPC chip leaves one whole command of garbage. The ROM
  // answers nothing to it and takes the next sixteen bytes as the next command.
  imxsim::ImxPtyRom rom(imxsim::SdpRomOptions{});
  {
    const int fd = open(rom.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const Bytes leftovers = lpcProbeLeftovers();
    ASSERT_EQ(write(fd, leftovers.data(), leftovers.size()), ssize_t(leftovers.size()));
    ASSERT_TRUE(Eventually([&] { return rom.With([](imxsim::SdpRom& r) { return r.Commands().size(); }) == 1; }));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the ROM answered the garbage";
    close(fd);
  }
  auto loader = serialLoader(rom.Path());
  ASSERT_EQ(loader->init(), SDPLoader::SDP_OK);
  const Bytes data = Pattern(1500);
  EXPECT_EQ(loader->writeLoader(data, 0x20000000), SDPLoader::SDP_OK);
  EXPECT_EQ(rom.With([](imxsim::SdpRom& r) { return r.Memory(0x20000000, 1500); }), data);
  const auto commands = rom.With([](imxsim::SdpRom& r) { return r.Commands(); });
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].type, '?');
  EXPECT_EQ(commands[1].type, SDPLoader::CMD_ERROR_STATUS);
  EXPECT_EQ(commands[2].type, SDPLoader::CMD_WRITE_FILE);
}

TEST(SdpSerial, AnAnswerToStrayBytesIsNotTakenForTheAnswerToOurs) {
  // A ROM that does answer garbage, late: that answer may still be on the line after the port
  // was set up. The connection check drains it and asks again.
  imxsim::ImxPtyRom rom(imxsim::SdpRomOptions{});
  auto loader = serialLoader(rom.Path());
  ASSERT_EQ(loader->init(), SDPLoader::SDP_OK);
  rom.InjectBytes(SdpSerialReply(0x0BAD0BAD));
  ASSERT_TRUE(Eventually([&] { return rom.PendingOutput() == 0; }));
  const Bytes data = Pattern(1500);
  EXPECT_EQ(loader->writeLoader(data, 0x20000000), SDPLoader::SDP_OK);
  EXPECT_EQ(rom.With([](imxsim::SdpRom& r) { return r.Memory(0x20000000, 1500); }), data);
}

TEST(SdpSerial, StrayBytesShortOfACommandLeaveNothingLoaded) {
  // Three stray bytes shift every command that follows by three: the ROM sees only garbage.
  // Nothing may end up loaded, let alone started, and the client says it failed.
  imxsim::ImxPtyRom rom(imxsim::SdpRomOptions{});
  writeAsAnotherProgram(rom.Path(), {'?', '\r', '\n'});
  auto loader = serialLoader(rom.Path());
  ASSERT_EQ(loader->init(), SDPLoader::SDP_OK);
  EXPECT_NE(loader->writeLoader(Pattern(100), 0x20000000), SDPLoader::SDP_OK);
  loader->startLoader(0x20000000);
  EXPECT_TRUE(rom.With([](imxsim::SdpRom& r) { return r.Writes().empty() && !r.Running(); }));
  // What the ROM took for commands began with the stray bytes, and none was the client's.
  const auto commands = rom.With([](imxsim::SdpRom& r) { return r.Commands(); });
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0].type, '?');
  for (const auto& command : commands) EXPECT_NE(command.type, SDPLoader::CMD_ERROR_STATUS);
}

TEST(SdpSerial, AWriteGivesUpWithinItsDeadlineWhenTheFarEndStopsReading) {
  // The ROM answers the status check, takes the write command and then reads nothing more: the
  // terminal fills, and the data packet that finds no room is given up on, not waited on for
  // ever.
  imxsim::SerialLineOptions line;
  line.stopReadingAfter = 32;
  imxsim::ImxPtyRom rom(imxsim::SdpRomOptions{}, line);
  auto loader = serialLoader(rom.Path());
  ASSERT_EQ(loader->init(), SDPLoader::SDP_OK);
  const auto started = Clock::now();
  EXPECT_EQ(loader->writeLoader(Pattern(256 * 1024), 0x20000000), SDPLoader::SDP_WRITE_FAILED);
  const auto took = Clock::now() - started;
  // It kept trying for its whole deadline, and not much longer. The terminal still moves
  // queued bytes on to the far side's buffer after it first fills, so one packet may wait out
  // most of its deadline before it fits and the next one the whole of it.
  EXPECT_GE(took, std::chrono::milliseconds(Serial_SDPLoader::WRITE_DEADLINE_MS));
  EXPECT_LT(took, std::chrono::milliseconds(2 * Serial_SDPLoader::WRITE_DEADLINE_MS + 2000));
  EXPECT_EQ(rom.Received().size(), 32u);
  EXPECT_TRUE(rom.With([](imxsim::SdpRom& r) { return r.Writes().empty(); }));
}

TEST(SdpSerial, ClosingThePortDoesNotThrowAwayTheLastCommand) {
  // Nobody reads the line until the transport is gone: the jump it wrote must still be there.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const Bytes jump = SDPLoader::CommandPacket(SDPLoader::CMD_JUMP_ADDRESS, 0x20000400, 0, 0);
  {
    Serial_SDPLoader port(slave);
    ASSERT_TRUE(port.init());
    ASSERT_EQ(port.writeData(jump), 16);
  }
  uint8_t buffer[64];
  const ssize_t n = read(master, buffer, sizeof buffer);
  EXPECT_EQ(Bytes(buffer, buffer + std::max<ssize_t>(n, 0)), onLine(jump));
  close(master);
}
