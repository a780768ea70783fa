// updater -D against simulated modules on the network. These discover by multicast, so they run
// only inside a network namespace of their own with a veth pair (CTest's network_* entries),
// never on the machine's own interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/HostErrors.h"
#include "support/NamespacedUpdater.h"
#include "support/Process.h"
#include "support/SimProgram.h"

namespace {

const std::string kVersion = "Updater (Version: 2.12.1 Feb 11 2026)\n";
const char kModuleAddress[] = "10.199.0.2";
const std::string kNetworkHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name\n";

std::string tcpRow(unsigned serial, unsigned module, unsigned router, const char* model, int major, int minor,
                   int patch, unsigned build, const std::string& name) {
  char line[256];
  std::snprintf(line, sizeof line, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s\n", serial,
                module, router, model, major, minor, patch, build, "[10.199.0.2]", name.c_str());
  return line;
}

using NetworkDiscoverCommand = NamespacedUpdater;

}  // namespace

TEST_F(NetworkDiscoverCommand, ListsEveryModuleWithWhatItSaysOfItself) {
  SimProgram a({"--tcp", "--discovery", kModuleAddress, "--serial", "40F5849A", "--address", "4", "--model", "5",
                "--build", "1300", "--version", "2.12.1", "--name", "Bench A"});
  SimProgram b({"--tcp", "--discovery", kModuleAddress, "--serial", "2181F0EE", "--address", "6", "--model", "9",
                "--build", "900", "--version", "2.9.0", "--name", "Too old to say"});
  ASSERT_NE(a.port, 0u) << a.line;
  ASSERT_NE(b.port, 0u) << b.line;
  const ProcessResult r = updater({"-D", "-t", "TCP"});
  const std::string head = kVersion + "Searching for Tessaloom devices\nDiscovered Devices: (TCPIP)\n" + kNetworkHeader;
  const std::string rowA = tcpRow(0x40F5849A, 4, 4, "Shuttle", 2, 12, 1, 1300, "Bench A");
  const std::string rowB = tcpRow(0x2181F0EE, 6, 6, "Spindle", 2, 9, 0, 900, "");  // older than 2.10.4: no name
  // The two modules answer discovery in either order.
  EXPECT_TRUE(r.out == head + rowA + rowB || r.out == head + rowB + rowA) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(NoHostErrors(a.Finish().second));
  EXPECT_TRUE(NoHostErrors(b.Finish().second));
}

TEST_F(NetworkDiscoverCommand, ListsTheModulesBehindARouter) {
  SimProgram router({"--tcp", "--discovery", kModuleAddress, "--serial", "D272031D", "--address", "2", "--model",
                     "19", "--child", "ABCD0001,0x20,13,900,2.9.0", "--child", "00000022,36,14,901,2.16.3"});
  ASSERT_NE(router.port, 0u) << router.line;
  const std::string rows = tcpRow(0xABCD0001, 0x20, 2, "Reed", 2, 9, 0, 900, "") +
                           tcpRow(0x00000022, 0x24, 2, "Unknown", 2, 16, 3, 901, "");
  const ProcessResult r = updater({"-D", "-r", "D272031D", "-t", "TCP"});
  EXPECT_EQ(r.out, kVersion + "Searching for Tessaloom Network devices connected to D272031D\n"
                              "Discovered Devices: (TCPIP)\n" + kNetworkHeader + rows);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // Without -t the router's link type is found first (no USB here, so TCP/IP); the list is
  // printed for the link asked for.
  const ProcessResult any = updater({"-D", "-r", "D272031D", "-X", "0x00000101"});
  EXPECT_NE(any.out.find("Discovered Devices: (Unknown)\n" + kNetworkHeader + rows), std::string::npos) << any.out;
  EXPECT_NE(any.err.find("NETWORK: Found device [D272031D] via link type [2]\n"), std::string::npos) << any.err;
  EXPECT_NE(any.err.find("Got Serial [0xABCD0001]\n"), std::string::npos) << any.err;
  EXPECT_EQ(any.status, 0);
  EXPECT_TRUE(NoHostErrors(router.Finish().second));
}

TEST_F(NetworkDiscoverCommand, ARouterNobodyAnswersForGivesAnEmptyList) {
  const ProcessResult r = updater({"-D", "-r", "0BADF00D", "-t", "TCP"});
  EXPECT_EQ(r.out, kVersion + "Searching for Tessaloom Network devices connected to 0BADF00D\n"
                              "Discovered Devices: (TCPIP)\n    No devices found.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The first child's build reply comes after the updater stopped waiting for it (1000 ms), while
// the updater waits for the second child's, which is slow but in time: the late reply is the
// first child's and is not taken for the second's build.
TEST_F(NetworkDiscoverCommand, ALateBuildReplyIsNotCreditedToTheNextModule) {
  SimProgram router({"--tcp", "--discovery", kModuleAddress, "--serial", "D272031E", "--address", "2", "--model",
                     "19", "--child", "ABCD0001,0x20,13,900,2.9.0", "--child", "ABCD0002,0x22,13,902,2.9.0",
                     "--late-build", "0x20,1300", "--late-build", "0x22,600"});
  ASSERT_NE(router.port, 0u) << router.line;
  const std::string rows = tcpRow(0xABCD0001, 0x20, 2, "Reed", 2, 9, 0, 0, "") +
                           tcpRow(0xABCD0002, 0x22, 2, "Reed", 2, 9, 0, 902, "");
  const ProcessResult r = updater({"-D", "-r", "D272031E", "-t", "TCP"});
  EXPECT_EQ(r.out, kVersion + "Searching for Tessaloom Network devices connected to D272031E\n"
                              "Discovered Devices: (TCPIP)\n" + kNetworkHeader + rows);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(NoHostErrors(router.Finish().second));
}
