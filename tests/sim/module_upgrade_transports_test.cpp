/*
 * Drives a simulated module's upgrade handling over a loopback TCP link, first in-process through
 * TcpModule and then through a separately started simulator program. Each test writes raw request
 * bytes, compares the exact bytes that come back, and checks how the link ends: in the first and
 * last tests the module drops it itself, in the second the test closes it. The module then listens
 * again on the same port, so the next connection is opened with a retrying helper. The last test
 * also checks the program's exit status and summary line.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/TcpModule.h"
#include "support/Eventually.h"
#include "support/LoopbackSocket.h"
#include "support/SimProgram.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The shared wait limit as an int millisecond timeout for ReadUpTo, so a silent peer costs up to
// ten seconds per read.
constexpr int kWaitMs = int(kEventuallyLimit.count());
// The same two bytes the first connection in the second test sends after LOAD; each time, the
// module answers them with two bytes of its own.
const Bytes kMagic{0xAD, 0};

// A connection once the module listens again, or -1.
int connect_when_back(uint16_t port) {
  int fd = -1;
  // The assignment inside the lambda keeps the last attempt's result, so if the limit passes fd
  // holds the failed attempt's value and the caller's check catches it.
  Eventually([&] { return (fd = ConnectLoopback(port)) >= 0; });
  return fd;
}

// ASSERT_TRUE in a void helper ends only this helper on failure, not the test, so later reads in
// the test fail too.
void write_all(int fd, const Bytes& bytes) { ASSERT_TRUE(WriteAll(fd, bytes)); }

// Up to n bytes; fewer when the peer closes (ended set) or stays silent for kWaitMs.
Bytes read_n(int fd, size_t n, bool* ended = nullptr) {
  ReadEnd end;
  // ended is only ever set, never cleared, so one flag can collect the close across several reads.
  Bytes bytes = ReadUpTo(fd, n, kWaitMs, &end);
  if (ended != nullptr && end.ended) *ended = true;
  return bytes;
}

}  // namespace

TEST(ModuleUpgradeTcp, AnswersLoadThenLeavesItsPortAndComesBack) {
  modulesim::ModuleIdentity id;
  id.address = 4;
  modulesim::TcpModule module(id);
  modulesim::UpgradeOptions o;
  o.leaveOnLoad = true;
  o.awayMs = 100;
  // Options go in before the first connection so that they apply to the first request.
  module.With([&](modulesim::ModuleCore& core) { core.Upgrade().SetOptions(o); });

  const int before = ConnectLoopback(module.Port());
  ASSERT_GE(before, 0);
  // One loader segment of one byte: a module starts only a loader it has.
  write_all(before, {4, 7, 0x5F, 0x03, 0, 0x10, 0, 0, 0, 4, 3, 0x5F, 0x01, 0xAA});
  // Asking for 7 + 5 bytes reads both replies to the two requests in one call.
  EXPECT_EQ(read_n(before, 7 + 5), (Bytes{4, 5, 0x5F, 0x07, 0, 0x01, 0x00, 4, 3, 0x5F, 0x01, 1}));
  write_all(before, {4, 2, 0x5F, 0x02});
  bool ended = false;
  EXPECT_EQ(read_n(before, 4, &ended), (Bytes{4, 2, 0x5F, 0x02})) << "the reply goes out before the link drops";
  // An empty read with ended set shows the peer closed rather than the read timing out.
  EXPECT_TRUE(read_n(before, 1, &ended).empty());
  EXPECT_TRUE(ended);
  close(before);
  // By the time the link has dropped, the module has counted its one restart.
  EXPECT_EQ(module.Restarts(), 1u);

  // The port does not accept for a while after the drop, hence the retrying connect.
  const int after = connect_when_back(module.Port());
  ASSERT_GE(after, 0);
  write_all(after, {4, 2, 0x5F, 0x04});
  EXPECT_EQ(read_n(after, 9), (Bytes{4, 7, 0x5F, 0x07, 0, 0, 0, 0, 0})) << "the loader answers on the new link";
  close(after);
  // With returns the lambda's value, here the phase the module is in on its new link.
  EXPECT_EQ(module.With([](modulesim::ModuleCore& core) { return core.Upgrade().CurrentPhase(); }),
            modulesim::UpgradeEntity::Phase::Loader);
}

TEST(ModuleUpgradeTcp, HoldsTheLoadReplyUntilTheHostConnectsAgain) {
  modulesim::ModuleIdentity id;
  id.address = 4;
  modulesim::TcpModule module(id);
  modulesim::UpgradeOptions o;
  o.loadAnswer = modulesim::LoadAnswer::AfterReturning;
  // With AfterReturning, the LOAD reply is held back instead of being sent at once.
  module.With([&](modulesim::ModuleCore& core) { core.Upgrade().SetOptions(o); });

  const int first = ConnectLoopback(module.Port());
  ASSERT_GE(first, 0);
  write_all(first, {4, 7, 0x5F, 0x03, 0, 0x10, 0, 0, 0, 4, 3, 0x5F, 0x01, 0xAA});
  EXPECT_EQ(read_n(first, 7 + 5), (Bytes{4, 5, 0x5F, 0x07, 0, 0x01, 0x00, 4, 3, 0x5F, 0x01, 1}));
  // The magic answer comes after LOAD was handled, so a reply would have come before it.
  write_all(first, {4, 2, 0x5F, 0x02, 0xAD, 0});
  // Only the two-byte answer to the magic comes back, which shows the LOAD reply was held.
  EXPECT_EQ(read_n(first, 2), (Bytes{4, 0}));
  close(first);
  // Waiting until the module sees the close keeps the reconnect from racing the old link.
  ASSERT_TRUE(Eventually([&] { return !module.Connected(); }));

  const int second = connect_when_back(module.Port());
  ASSERT_GE(second, 0);
  write_all(second, kMagic);
  // On the new link the magic is answered first, then the held LOAD reply follows.
  EXPECT_EQ(read_n(second, 6), (Bytes{4, 0, 4, 2, 0x5F, 0x02}));
  close(second);
}

TEST(ModuleUpgradeSimProgram, RebootsIntoTheBuildItWasGiven) {
  SimProgram program({"--tcp", "--address", "6", "--build", "1300", "--block-size", "320", "--load-base", "20000000",
                      "--reboot-build", "1400", "--leave-on-reboot", "50", "--no-uei-data"});
  // A port of 0 means the program reported none; its line is printed to show why.
  ASSERT_NE(program.port, 0u) << program.line;
  const int fd = ConnectLoopback(uint16_t(program.port));
  ASSERT_GE(fd, 0);
  // A loader segment of one byte, hasUEI of the data option, LOAD, a piece of two bytes written
  // into flash, REBOOT.
  write_all(fd, {6, 7, 0x5F, 0x03, 0, 0x20, 0, 0, 0, 6, 3, 0x5F, 0x01, 0xAB, 6, 6, 73, 1, 0x5F, 10, 0, 0x80,
                 6, 2, 0x5F, 0x02, 6, 7, 0x5F, 0x03, 0, 0, 0, 0x10, 0, 6, 4, 0x5F, 0x01, 1, 2,
                 6, 4, 0x5F, 0x05, 0, 2, 6, 2, 0x5F, 0x06});
  bool ended = false;
  // The sum asks for 42 bytes, but only 41 are expected, so the read can finish only when the peer
  // closes, which sets ended.
  EXPECT_EQ(read_n(fd, 7 + 5 + 8 + 4 + 7 + 5 + 5 + 1, &ended),
            (Bytes{6, 5, 0x5F, 0x07, 0, 0x01, 0x40, 6, 3, 0x5F, 0x01, 1, 6, 6, 73, 1, 0x5F, 10, 0, 29, 6, 2, 0x5F,
                   0x02, 6, 5, 0x5F, 0x07, 0, 0x01, 0x40, 6, 3, 0x5F, 0x01, 2, 6, 3, 0x5F, 0x07, 0}));
  EXPECT_TRUE(ended) << "the link drops as the new firmware boots";
  close(fd);

  const int again = connect_when_back(uint16_t(program.port));
  ASSERT_GE(again, 0);
  write_all(again, {6, 2, 0x49, 0xFF});
  EXPECT_EQ(read_n(again, 8), (Bytes{6, 6, 0x49, 0xFF, 0, 0, 0x05, 0x78}));
  close(again);
  // Finish yields the exit status and the summary text the program printed.
  const auto [status, summary] = program.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The counts match the one segment, the one piece and the one reboot sent, and the build given
  // by --reboot-build.
  EXPECT_NE(summary.find("upgrade: 1 loader segments, 1 pieces written, 0 sums, 1 reboots; build 1400"),
            std::string::npos)
      << summary;
}
