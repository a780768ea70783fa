/*
 * Exercises the module simulator over its transports: an in-process stream, a TCP listener, a
 * pseudo-terminal speaking COBS frames with a CRC-8, and the standalone simulator program driven
 * by command-line options. The helpers play the host with plain sockets, file descriptors or
 * aStream calls, each wait bounded by kWaitMs. The magic packet {0xAD, 0} and its two-byte answer
 * serve as the basic liveness check. Faults such as resets, vanishing, stalled reading, corrupted
 * CRCs and delayed answers are set through methods on the module objects or through program
 * options, and program tests read the summary it prints on exit.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/HostErrors.h"
#include "support/LoopbackSocket.h"
#include "support/SimProgram.h"
#include "sim/InProcessModule.h"
#include "sim/PtyModule.h"
#include "sim/TcpModule.h"
#include "tessaloom/common/aCOBS.h"
#include "tessaloom/unix/aSerialStream.h"

using modulesim::ModuleCore;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// The shared wait from Eventually.h in milliseconds, the limit of each read here.
constexpr int kWaitMs = int(kEventuallyLimit.count());
const Bytes kMagic{0xAD, 0};
// The magic answer is the module's address, 4 here, and a length of 0.
const Bytes kMagicAnswer{4, 0};

// Milliseconds left until the deadline, floored at 0 once it has passed.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// A gtest ASSERT inside a helper returns only from the helper, so a failed write does not stop the
// calling test.
void write_all(int fd, const Bytes& bytes) { ASSERT_TRUE(WriteAll(fd, bytes)); }

// Up to n bytes, fewer if the peer closes (error 0), fails (its errno) or stays silent for kWaitMs.
Bytes read_n(int fd, size_t n, int* error = nullptr) {
  ReadEnd end;
  Bytes bytes = ReadUpTo(fd, n, kWaitMs, &end);
  // error is left untouched when the read stopped for size or silence, so callers preset it (-1 or
  // 0) to tell a timeout from an end.
  if (error != nullptr && end.ended) *error = end.error;
  return bytes;
}

void reset_and_close(int fd) {
  // Linger on with a zero timeout makes close send a reset instead of an orderly close.
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

// A packet as one serial frame: COBS of the bytes and their CRC-8, then a zero.
Bytes frame(Bytes packet) {
  packet.push_back(crc8_create(packet.data(), packet.size()));
  // Two extra bytes leave room for the COBS code-byte overhead; the buffer is then cut to the
  // length cobs_encode returns.
  Bytes encoded(packet.size() + 2);
  encoded.resize(cobs_encode(packet.data(), packet.size(), encoded.data()));
  encoded.push_back(0);
  return encoded;
}

// Reads packet bytes from a stream until n arrived or kWaitMs passed; counts bad frames.
Bytes read_stream(aStreamRef stream, size_t n, size_t* badFrames = nullptr) {
  Bytes bytes;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (bytes.size() < n && ms_left(deadline) > 0) {
    uint8_t byte = 0;
    const aErr err = aStream_Read(stream, &byte, 1);
    if (err == aErrNone)
      bytes.push_back(byte);
    else if (err == aErrPacket && badFrames != nullptr)
      ++*badFrames;
    else if (err != aErrNotReady && err != aErrPacket)
      break;
    else
      usleep(1000);
  }
  return bytes;
}

}  // namespace

TEST(ModuleInProcess, AnswersOverItsStreamAndOutlivesEitherOwner) {
  auto module = std::make_unique<modulesim::InProcessModule>();
  aStreamRef stream = module->CreateStream();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(aStream_Write(stream, kMagic.data(), kMagic.size()), aErrNone);
  EXPECT_EQ(read_stream(stream, 2), kMagicAnswer);
  // With runs the lambda on the module's core; Emit(1) produces a 30-byte packet whose third byte
  // is kEmitCommand, and nothing is left to read after it.
  module->With([](ModuleCore& core) { core.Emit(1); });
  const Bytes emitted = read_stream(stream, 30);
  ASSERT_EQ(emitted.size(), 30u);
  EXPECT_EQ(emitted[2], ModuleCore::kEmitCommand);
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);

  // The module object goes first; the stream still talks to the same state.
  module.reset();
  ASSERT_EQ(aStream_Write(stream, kMagic.data(), kMagic.size()), aErrNone);
  EXPECT_EQ(read_stream(stream, 2), kMagicAnswer);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(ModuleTcp, AnswersEachHostInTurnAndSurvivesResets) {
  modulesim::TcpModule module;
  int first = ConnectLoopback(module.Port());
  ASSERT_GE(first, 0);
  write_all(first, kMagic);
  EXPECT_EQ(read_n(first, 2), kMagicAnswer);
  // The first host leaves with a reset; the module accepts a second host afterwards.
  reset_and_close(first);

  const int second = ConnectLoopback(module.Port());
  ASSERT_GE(second, 0);
  write_all(second, kMagic);
  EXPECT_EQ(read_n(second, 2), kMagicAnswer);
  EXPECT_EQ(module.Connections(), 2u);
  EXPECT_EQ(module.With([](ModuleCore& core) { return core.MagicPackets(); }), 2u);

  // ResetConnection resets the current connection, which the host sees as ECONNRESET.
  module.ResetConnection();
  int error = 0;
  EXPECT_TRUE(read_n(second, 1, &error).empty());
  EXPECT_EQ(error, ECONNRESET);
  close(second);
}

TEST(ModuleTcp, DeliversTheSameBytesWhateverTheSegmenting) {
  using Segmenting = modulesim::TcpModule::Segmenting;
  // A build query and a command 23 packet, echoed as sent; the answers must be the same whether
  // the module writes normally, one byte per segment or coalesced.
  const Bytes queries{4, 2, 0x49, 0xFF, 4, 2, 23, 9};
  const Bytes answers{4, 6, 0x49, 0xFF, 0, 0, 5, 0x14, 4, 2, 23, 9};
  for (const Segmenting mode : {Segmenting::Normal, Segmenting::OneByte, Segmenting::Coalesced}) {
    SCOPED_TRACE(int(mode));
    modulesim::TcpModule module;
    module.SetSegmenting(mode);
    const int fd = ConnectLoopback(module.Port());
    ASSERT_GE(fd, 0);
    write_all(fd, queries);
    EXPECT_EQ(read_n(fd, answers.size()), answers);
    close(fd);
  }
}

TEST(ModuleTcp, BacksUpTheHostWhileNotReadingAndCatchesUpAfterwards) {
  modulesim::TcpModule module;
  module.StopReading(true);
  const int fd = ConnectLoopback(module.Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  Bytes chunk;
  // 32768 magic packets, 65536 bytes per send; the socket is nonblocking so a short send shows the
  // buffers are full, within at most 1024 rounds.
  for (int i = 0; i < 32768; ++i) chunk.insert(chunk.end(), kMagic.begin(), kMagic.end());
  size_t sent = 0;
  bool blocked = false;
  for (int round = 0; round < 1024 && !blocked; ++round) {
    const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) sent += size_t(n);
    blocked = n < ssize_t(chunk.size());
  }
  ASSERT_TRUE(blocked) << sent;
  // While not reading, none of the sent magic packets has been counted.
  EXPECT_EQ(module.With([](ModuleCore& core) { return core.MagicPackets(); }), 0u);

  module.StopReading(false);
  size_t seen = 0;
  // Megabytes of backlog, parsed a byte at a time: give a loaded (or sanitized) run its time.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (seen < sent / 2 && ms_left(deadline) > 0) {
    usleep(10000);
    seen = module.With([](ModuleCore& core) { return core.MagicPackets(); });
  }
  // Each two bytes sent are one magic packet, so all must be counted after reading resumes.
  EXPECT_EQ(seen, sent / 2);
  close(fd);
}

TEST(ModuleTcp, RefusesConnectionsWhileVanishedAndListensAgainAfterwards) {
  modulesim::TcpModule module;
  const int before = ConnectLoopback(module.Port());
  ASSERT_GE(before, 0);
  write_all(before, kMagic);
  ASSERT_EQ(read_n(before, 2), kMagicAnswer);  // accepted, not waiting in the backlog
  // Vanish(300) ends the open connection in order and refuses new ones until it listens again.
  module.Vanish(300);
  int error = -1;
  EXPECT_TRUE(read_n(before, 1, &error).empty());
  EXPECT_EQ(error, 0);  // an orderly end of the connection
  close(before);
  EXPECT_EQ(ConnectLoopback(module.Port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  int after = -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  // Polls every 20 ms until the module listens again, within kWaitMs.
  while (after < 0 && ms_left(deadline) > 0) {
    after = ConnectLoopback(module.Port());
    if (after < 0) usleep(20000);
  }
  ASSERT_GE(after, 0);
  write_all(after, kMagic);
  EXPECT_EQ(read_n(after, 2), kMagicAnswer);
  close(after);
}

TEST(ModulePty, SpeaksCobsFramesToAHostOnTheSlave) {
  modulesim::PtyModule module;
  aStreamRef host = nullptr;
  // The host opens the slave through a packetized serial stream; HostSpeed reports the 115200 it
  // configured.
  ASSERT_EQ(aStream_CreateSerial_Packetized(module.Path().c_str(), 6, false, 0, 0, &host), aErrNone);
  EXPECT_EQ(module.HostSpeed(), 115200u);
  ASSERT_EQ(aStream_Write(host, kMagic.data(), kMagic.size()), aErrNone);
  EXPECT_EQ(read_stream(host, 2), kMagicAnswer);

  // The first heartbeat frame goes out with a bad CRC: the host counts one bad frame and gets only
  // the second heartbeat.
  module.CorruptNextFrameCrc();
  module.With([](ModuleCore& core) {
    core.SendHeartbeat(0);
    core.SendHeartbeat(1);
  });
  size_t badFrames = 0;
  EXPECT_EQ(read_stream(host, 4, &badFrames), (Bytes{4, 2, 0, 1}));
  EXPECT_EQ(badFrames, 1u);
  EXPECT_EQ(aStream_Destroy(&host), aErrNone);
}

TEST(ModulePty, LateOutputGoesOutWhenItIsDue) {
  modulesim::PtyModule module;
  module.With([](ModuleCore& core) { core.DelayMagicAnswers(300); });
  // A raw descriptor rather than a serial stream, so the framed bytes themselves can be compared.
  const int host = open(module.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(host, 0);
  const auto sent = Clock::now();
  write_all(host, frame(kMagic));
  write_all(host, frame({4, 2, 23, 7}));
  // The echo first, the magic answer once its time has come.
  const Bytes echo = frame({4, 2, 23, 7});
  EXPECT_EQ(read_n(host, echo.size()), echo);
  const Bytes answer = frame(kMagicAnswer);
  EXPECT_EQ(read_n(host, answer.size()), answer);
  // 280 rather than 300 ms allows for timing slack.
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(280));
  close(host);
}

TEST(ModulePty, DropsBadFramesFromTheHostAndPassesInjectedBytesThrough) {
  modulesim::PtyModule module;
  const int host = open(module.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(host, 0);
  Bytes badCrc = frame(kMagic);
  // Flips a bit of the last encoded byte before the delimiter.
  badCrc[badCrc.size() - 2] ^= 0x01;
  // Forty nonzero bytes before a delimiter, longer than a frame may be.
  Bytes overLong(40, 0x11);
  overLong.push_back(0);
  const Bytes badFrames[] = {
      badCrc,
      frame({4, 3, 23}),  // length says more than arrived
      frame({4}),         // too short to be a packet
      overLong,
      {0x05, 0x01, 0x00},  // a code byte that runs past the frame's end
  };
  for (const Bytes& bad : badFrames) write_all(host, bad);
  write_all(host, {0, 0, 0});  // stray delimiters are not frames
  write_all(host, frame(kMagic));
  const Bytes answer = frame(kMagicAnswer);
  EXPECT_EQ(read_n(host, answer.size()), answer);
  // Each of the five bad frames is counted once; the lone delimiters are not.
  EXPECT_EQ(module.BadFrames(), std::size(badFrames));

  module.With([](ModuleCore& core) { core.SendHeartbeat(0); });
  // Injected bytes go out as they are, after the heartbeat frame.
  module.InjectFrameBytes({0x00, 0x42, 0x00});
  Bytes expected = frame({4, 2, 0, 0});
  expected.insert(expected.end(), {0x00, 0x42, 0x00});
  EXPECT_EQ(read_n(host, expected.size()), expected);
  close(host);
}

TEST(ModuleSimProgram, AnnouncesItsPortAnswersAndStopsAtEndOfInput) {
  // SimProgram starts the program and reads the port it announces, 0 if none; program.line holds
  // what it printed.
  SimProgram program({"--tcp", "--build", "77", "--address", "8"});
  ASSERT_NE(program.port, 0u) << program.line;
  const int fd = ConnectLoopback(uint16_t(program.port));
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    write_all(fd, {0xAD, 0, 0xAF, 1, 1, 8, 2, 0x49, 0xFF});
    // The magic answer from address 8, no reply to the force route, and a build reply ending in
    // 77.
    EXPECT_EQ(read_n(fd, 10), (Bytes{8, 0, 8, 6, 0x49, 0xFF, 0, 0, 0, 77}));
    close(fd);
  }
  // Finish gives the exit status and the summary the program printed.
  const auto [status, summary] = program.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(summary.find("1 magic packets; force routes: 1;"), std::string::npos) << summary;
  EXPECT_TRUE(NoHostErrors(summary));
}

// Everything a host gets wrong is counted, and the counts come out on one line at exit.
TEST(ModuleSimProgram, CountsWhatTheHostGotWrong) {
  // A child is serial, address, model, build and version, separated by commas.
  SimProgram program({"--tcp", "--address", "8", "--child", "ABCD0001,0x20,13,900,2.9.0"});
  ASSERT_NE(program.port, 0u) << program.line;
  const int fd = ConnectLoopback(uint16_t(program.port));
  ASSERT_GE(fd, 0);
  write_all(fd, {8, 3, 0x49, 0xFF, 0,  // a build query with a byte too many: malformed
                 8, 2, 0x66, 1,        // a command no part of the module knows: unhandled
                 0x30, 1, 23,          // for an address nobody has: unhandled
                 8, 3, 0, 0, 7,        // a heartbeat answer of the wrong length: malformed
                 8, 29, 0xAD, 0});     // a length no packet has: 8 and 29 skipped, then a magic packet
  write_all(fd, {8, 2, 0, 9, 8, 1, 23});  // an answer to a heartbeat never sent; then an echo
  // Only the magic answer and the echo come back; the rest is counted.
  EXPECT_EQ(read_n(fd, 5), (Bytes{8, 0, 8, 1, 23}));
  close(fd);
  const auto [status, summary] = program.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto counts = ParseHostErrors(summary);
  ASSERT_TRUE(counts.has_value()) << summary;
  EXPECT_EQ(counts->malformed, 2u) << summary;
  EXPECT_EQ(counts->unhandled, 2u) << summary;
  EXPECT_EQ(counts->framing, 2u) << summary;
  EXPECT_EQ(counts->wrongHeartbeats, 1u) << summary;
  EXPECT_FALSE(NoHostErrors(summary));
}

TEST(ModuleSimProgram, ReportsItsVersionAndNameAndRoutesToItsChildren) {
  SimProgram program({"--tcp", "--address", "2", "--version", "3.1.4", "--name", "Rig", "--child",
                      "ABCD0001,0x20,13,900,2.9.0", "--child", "00000022,36,14,901,2.16.3"});
  ASSERT_NE(program.port, 0u) << program.line;
  const int fd = ConnectLoopback(uint16_t(program.port));
  ASSERT_GE(fd, 0);
  // Version and name of the router; an I2C write to the first child; route-to-me on.
  write_all(fd, {2, 3, 3, 0x47, 0x20, 2, 3, 3, 0x60, 0x20, 2, 7, 8, 0, 0x20, 2, 3, 0, 0, 2, 4, 3, 0x94, 0x20, 1});
  // Lengths of the four replies: version 9, name 9, I2C write 7, route-to-me 5.
  EXPECT_EQ(read_n(fd, 9 + 9 + 7 + 5),
            (Bytes{2, 7, 3, 7, 0, 0x2F, 3, 1, 4, 2, 7, 3, 32, 0, 'R', 'i', 'g', 0, 2, 5, 8, 0, 0x20, 0, 0, 2, 3, 3, 0xD4, 0}));
  // Serial and version of each child, through the router.
  write_all(fd, {0x20, 3, 3, 0x49, 0x20, 0x20, 3, 3, 0x47, 0x20, 36, 3, 3, 0x49, 0x20, 36, 2, 0x49, 0xFF});
  // Serial ABCD0001 comes back as AB CD 00 01; the second child at 36 (0x24) has build 901,
  // 0x0385.
  EXPECT_EQ(read_n(fd, 9 * 3 + 8), (Bytes{0x20, 7, 3, 9, 0, 0xAB, 0xCD, 0, 1,           //
                                          0x20, 7, 3, 7, 0, 0x29, 0x00, 0x00, 0x00,     // legacy 2.9.0
                                          36, 7, 3, 9, 0, 0, 0, 0, 0x22,                 //
                                          36, 6, 0x49, 0xFF, 0, 0, 0x03, 0x85}));
  close(fd);
  const auto [status, summary] = program.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << summary;
}

TEST(ModuleSimProgram, RefusesChildrenAndNamesItCannotHave) {
  // In turn: an odd child address, a child without a version, a child at the router's address, a
  // two-part version, a name over 32 bytes, and discovery with a pseudo-terminal.
  const std::vector<std::vector<const char*>> bad{
      {"--tcp", "--child", "1,0x21,13,900,2.9.0"},
      {"--tcp", "--child", "1,0x20,13,900"},
      {"--tcp", "--address", "4", "--child", "1,4,13,900,2.9.0"},
      {"--tcp", "--version", "3.1"},
      {"--tcp", "--name", "a name of more than thirty-two bytes"},
      {"--pty", "--discovery", "127.0.0.1"},
  };
  for (const auto& arguments : bad) {
    SCOPED_TRACE(arguments.back());
    SimProgram program(arguments);
    EXPECT_EQ(program.port, 0u);
    const auto [status, said] = program.Finish();
    // Each is refused with exit status 2 and a usage message, and no port is announced.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(said.find("usage:"), std::string::npos) << said;
  }
}

TEST(ModuleSimProgram, AnswersWithTheLinkFaultsItIsGiven) {
  {
    SimProgram program({"--tcp", "--address", "8", "--drop-magic", "1", "--wrong-second-address",
                        "--short-build-reply", "--segments", "one-byte"});
    ASSERT_NE(program.port, 0u) << program.line;
    const int fd = ConnectLoopback(uint16_t(program.port));
    ASSERT_GE(fd, 0);
    write_all(fd, {0xAD, 0, 0xAD, 0, 0xAD, 0, 8, 2, 0x49, 0xFF});
    // The first magic packet unanswered, the next two from two addresses, the build a byte short.
    EXPECT_EQ(read_n(fd, 11), (Bytes{8, 0, 10, 0, 8, 5, 0x49, 0xFF, 0, 0, 5}));
    close(fd);
    const auto [status, summary] = program.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The dropped magic packet is still counted, making three.
    EXPECT_NE(summary.find("3 magic packets;"), std::string::npos) << summary;
  }
  {
    SimProgram program({"--tcp", "--delay-magic", "300"});
    ASSERT_NE(program.port, 0u) << program.line;
    const int fd = ConnectLoopback(uint16_t(program.port));
    ASSERT_GE(fd, 0);
    const auto sent = Clock::now();
    write_all(fd, {0xAD, 0, 4, 2, 23, 1});
    EXPECT_EQ(read_n(fd, 4), (Bytes{4, 2, 23, 1})) << "the echo is not held up";
    EXPECT_EQ(read_n(fd, 2), kMagicAnswer);
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(280));
    close(fd);
    EXPECT_EQ(program.Finish().first, 0);
  }
}

// Timed faults count from the first host's connection.
TEST(ModuleSimProgram, ActsOnTheConnectionAtTheTimesGiven) {
  // Each fault acts 200 ms after the connection: a reset shows as ECONNRESET, a close as an
  // orderly end.
  for (const auto& [fault, expected] : {std::pair<const char*, int>{"200:reset", ECONNRESET}, {"200:close", 0}}) {
    SCOPED_TRACE(fault);
    SimProgram program({"--tcp", "--link-fault", fault});
    ASSERT_NE(program.port, 0u) << program.line;
    const int fd = ConnectLoopback(uint16_t(program.port));
    ASSERT_GE(fd, 0);
    int error = -1;
    EXPECT_TRUE(read_n(fd, 1, &error).empty());
    EXPECT_EQ(error, expected);
    close(fd);
    EXPECT_EQ(program.Finish().first, 0);
  }
  {
    SimProgram program({"--tcp", "--link-fault", "0:stop-reading", "--link-fault", "1500:resume-reading"});
    ASSERT_NE(program.port, 0u) << program.line;
    const int fd = ConnectLoopback(uint16_t(program.port));
    ASSERT_GE(fd, 0);
    // Waits for the program to report the fault, so the write arrives while it is not reading.
    ASSERT_TRUE(program.WaitForLine("fault stop-reading"));
    write_all(fd, kMagic);
    pollfd p{fd, POLLIN, 0};
    // No data may arrive within 250 ms while reading is stopped.
    EXPECT_EQ(poll(&p, 1, 250), 0) << "answered while not reading";
    EXPECT_EQ(read_n(fd, 2), kMagicAnswer) << "read again later";
    close(fd);
    EXPECT_EQ(program.Finish().first, 0);
  }
  {
    // The module vanishes 200 ms after the connection, for 1000 ms.
    SimProgram program({"--tcp", "--link-fault", "200:vanish:1000"});
    ASSERT_NE(program.port, 0u) << program.line;
    const int fd = ConnectLoopback(uint16_t(program.port));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(read_n(fd, 1).empty());
    const auto gone = Clock::now();
    close(fd);
    usleep(100 * 1000);
    EXPECT_EQ(ConnectLoopback(uint16_t(program.port)), -1) << "refused while away";
    int back = -1;
    while (back < 0 && Clock::now() - gone < std::chrono::seconds(6)) {
      back = ConnectLoopback(uint16_t(program.port));
      if (back < 0) usleep(20 * 1000);
    }
    ASSERT_GE(back, 0) << "listening again";
    // At least 500 ms after the connection ended, leaving slack in the measured absence.
    EXPECT_GE(Clock::now() - gone, std::chrono::milliseconds(500));
    write_all(back, kMagic);
    EXPECT_EQ(read_n(back, 2), kMagicAnswer);
    close(back);
    EXPECT_EQ(program.Finish().first, 0);
  }
}

TEST(ModuleSimProgram, RefusesLinkFaultsItCannotHaveAndListsThemAll) {
  // In turn: segmenting and link faults with a pseudo-terminal, an unknown fault, a reset with an
  // extra field, an unknown segmenting and a delay that is not a number.
  const std::vector<std::vector<const char*>> bad{
      {"--pty", "--segments", "one-byte"},     {"--pty", "--link-fault", "100:reset"},
      {"--tcp", "--link-fault", "100:explode"}, {"--tcp", "--link-fault", "100:reset:5"},
      {"--tcp", "--segments", "sideways"},     {"--tcp", "--delay-magic", "soon"},
  };
  for (const auto& arguments : bad) {
    SCOPED_TRACE(std::string(arguments[1]) + " " + arguments[2]);
    SimProgram program(arguments);
    EXPECT_EQ(program.port, 0u);
    const auto [status, said] = program.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(said.find("usage:"), std::string::npos) << said;
  }
  // --help exits 0 and its text names each fault option.
  SimProgram help({"--help"});
  const auto [status, said] = help.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const char* option : {"--drop-magic", "--delay-magic", "--wrong-second-address", "--short-build-reply",
                             "--segments", "--link-fault"})
    EXPECT_NE(said.find(option), std::string::npos) << option;
}
