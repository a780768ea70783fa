// Where an update may wait: only on what the module does, never for a fixed time where the module
// can be asked or watched. Each case runs the updater against a simulated network module with the
// retry clock at its real pace, and reads back how long the program slept on that clock: the
// waits it made between tries and for its bounds, not those for the module's replies.
//
// These run only inside a network namespace of their own (CTest's network_* entries).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/BirdMaker.h"
#include "support/FirmwareImage.h"
#include "support/HostErrors.h"
#include "support/Process.h"
#include "support/SimProgram.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

class UpdateWaits : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
    std::filesystem::create_directories(dir / "updater/40F5849A");
    ASSERT_FALSE(MakeBird(dir / "fw.bird", ShuttleBuild()).empty());
  }

  std::vector<const char*> module(std::vector<const char*> extra) {
    std::vector<const char*> options = {"--tcp", "--discovery", "10.199.0.2", "--serial", "40F5849A", "--model", "5",
                                        "--build", "1300", "--reboot-build", "1400", "--reboot-version", "2.12.2",
                                        "--flash-dump", dump.c_str()};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }

  // The update, with the ms the program slept on its retry clock.
  std::pair<ProcessResult, unsigned long> update(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-i", dir.path(), "-U", "-d", "40F5849A", "-f", dir / "fw.bird"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.timeoutMs = 90000;
    options.fastRetries = true;
    options.env = {"TESSALOOM_TEST_CLOCK_SCALE=1", "TESSALOOM_TEST_CLOCK_REPORT=" + report};
    ProcessResult r = RunUpdater(args, options);
    const std::string slept = ReadFile(report);
    return {r, slept.empty() ? ~0ul : std::stoul(slept)};
  }

  void expectUpdated(const ProcessResult& r, const std::string& summary) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\n40F5849A runs build 1400 (2.12.2)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(dump) == ExpectedFlash(dir / "fw.bird", kSerial)) << "the flash differs from the file's";
    EXPECT_TRUE(NoHostErrors(summary));
  }

  TempDir dir;
  const std::string dump = dir / "flash";
  const std::string report = dir / "slept";
};

}  // namespace

// A module whose loader runs in place, and which reboots in place, never leaves its link: it is
// asked, and the update goes on at once, without the second a restarting module gets to leave
// after LOAD or the ten seconds one gets after REBOOT.
TEST_F(UpdateWaits, AModuleThatNeverLeavesItsLinkIsNeverWaitedFor) {
  SimProgram sim(module({}));
  ASSERT_NE(sim.port, 0u) << sim.line;
  const auto [r, slept] = update({"-X", "0x1", "-k", dir / "log"});
  const auto [simStatus, summary] = sim.Finish();
  expectUpdated(r, summary);
  EXPECT_NE(ReadFile(dir / "log").find("The module answers over its link with its loader started"), std::string::npos);
  EXPECT_LT(slept, 300u) << "the program waited where the module could be asked";
}

// A module that leaves at LOAD and at its reboot is found again where it was reached, at its
// address: the one discovery is the one that found it first. (A discovery may reach a module
// more than once, through each address of the host: one -D shows how often.)
TEST_F(UpdateWaits, ARestartingModuleIsFoundAgainWhereItWasWithoutADiscovery) {
  std::string once;
  {
    SimProgram sim(module({}));
    ASSERT_NE(sim.port, 0u) << sim.line;
    EXPECT_EQ(RunUpdater({"-i", dir.path(), "-D", "-t", "TCP"}).status, 0);
    const auto [simStatus, summary] = sim.Finish();
    const size_t at = summary.find("module_sim: discovery: ");
    ASSERT_NE(at, std::string::npos) << summary;
    once = summary.substr(at, summary.find(" requests", at) - at);
  }
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "leaving with a reset" : "leaving with an orderly close");
    std::vector<const char*> options = {"--leave-on-load", "300", "--leave-on-reboot", "300"};
    if (reset) options.push_back("--leave-with-reset");
    SimProgram sim(module(options));
    ASSERT_NE(sim.port, 0u) << sim.line;
    const auto [r, slept] = update();
    const auto [simStatus, summary] = sim.Finish();
    expectUpdated(r, summary);
    EXPECT_NE(summary.find(once + " requests, 3 connections"), std::string::npos) << once << "\n" << summary;
  }
}

// A module that ends its connection at its reboot has gone, however soon it is back: an orderly
// close or a reset, with the module listening again at once. The wait for the drop after REBOOT
// (ten seconds at most) ends there.
TEST_F(UpdateWaits, AModuleThatEndsItsConnectionAtItsRebootIsTakenAsGone) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "a reset" : "an orderly close");
    std::vector<const char*> options = {"--leave-on-reboot", "0"};
    if (reset) options.push_back("--leave-with-reset");
    SimProgram sim(module(options));
    ASSERT_NE(sim.port, 0u) << sim.line;
    const auto [r, slept] = update();
    const auto [simStatus, summary] = sim.Finish();
    expectUpdated(r, summary);
    EXPECT_LT(slept, 2000u) << "the program waited for a drop it had seen";
  }
}
