// What updater -U ends with, as a script sees it: the module asked after its reboot, the note
// kept with the device, and Ctrl+C or SIGTERM at each stage, with what a second run makes of
// what an interrupted one left behind.
//
// The update finds the module by discovery, so these run only inside a network namespace of
// their own (CTest's network_* entries). Retry waits run under a test-only time scale.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "support/BirdMaker.h"
#include "support/FirmwareImage.h"
#include "support/HostErrors.h"
#include "support/Process.h"
#include "support/SettingsFile.h"
#include "support/SimProgram.h"

namespace {

const char kModuleAddress[] = "10.199.0.2";
constexpr uint32_t kSerial = 0x40F5849A;
const char kOldSettings[] = "LATEST_DOWNLOAD=1300.bird\nLATEST_TRANSFER=1200.bird\n";

std::string last_line(const std::string& text) {
  const size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class UpdateOutcome : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
    std::filesystem::create_directories(dir / "updater/40F5849A");
    WriteFile(dir / "updater/40F5849A/.settings", kOldSettings);
  }

  std::string birdFile(const std::string& info = "info 1400 2.12.2 40F5849A Shuttle") {
    return MakeBird(dir / "fw.bird", info + "\nloader 0x00080000 code:300:1\nfirmware 0x00000000 code:3000:2\n"
                                            "firmware 0x00010000 code:700:3\n");
  }

  // A module whose loader keeps its serial number and its link, and whose loader memory lies
  // inside its flash: loader blocks sent to its running loader would be taken as firmware.
  std::vector<const char*> module(const std::vector<const char*>& extra = {}) {
    std::vector<const char*> options = {"--tcp", "--discovery", kModuleAddress, "--serial", "40F5849A", "--model",
                                        "5", "--build", "1300", "--version", "2.12.1", "--reboot-build", "1400",
                                        "--reboot-version", "2.12.2", "--load-base", "80000", "--flash-dump",
                                        dump.c_str()};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }

  ProcessResult update(std::vector<std::string> extra, ProcessOptions options = {}) {
    std::vector<std::string> args = {"-i", dir.path(), "-U", "-d", "40F5849A", "-f", dir / "fw.bird"};
    args.insert(args.end(), extra.begin(), extra.end());
    options.timeoutMs = 90000;
    options.fastRetries = true;
    return RunUpdater(args, options);
  }

  // Signals the updater once its standard output shows `when`, and again once it asks for a
  // second interruption (when twice is set).
  static ProcessOptions interrupting(int signal, const std::string& when, bool twice) {
    ProcessOptions options;
    auto sent = std::make_shared<int>(0);
    options.onOutput = [=](pid_t pid, const std::string& out, const std::string& err) {
      if (*sent == 0 && out.find(when) != std::string::npos) {
        kill(pid, signal);
        *sent = 1;
      }
      if (twice && *sent == 1 && err.find("Interrupt again to abort now") != std::string::npos) {
        kill(pid, signal);
        *sent = 2;
      }
    };
    return options;
  }

  // Replies to the requests first..last of a kind that come 600 ms late, inside the host's wait.
  std::vector<const char*> slow(const std::string& kind, int first, int last) {
    std::vector<const char*> options;
    for (int n = first; n <= last; ++n) {
      faults.push_back(kind + ":" + std::to_string(n) + ":late:600");
      options.push_back("--upgrade-fault");
      options.push_back(faults.back().c_str());
    }
    return options;
  }

  std::string settings() { return DeviceSettingsText(dir.path(), "40F5849A"); }
  bool marked() { return std::filesystem::exists(dir / "updater/40F5849A/.loader"); }

  TempDir dir;
  const std::string dump = dir / "flash";
  std::deque<std::string> faults;  // the texts the module's options point into
};

}  // namespace

// The transfer went through, yet the module does not run the file's build: the run fails and says
// what it saw. The transfer itself is recorded as sent; the version it runs is not.
TEST_F(UpdateOutcome, AModuleThatDoesNotRunTheNewBuildAfterItsRebootFailsTheUpdate) {
  const std::string file = birdFile();
  struct Case {
    const char* what;
    std::vector<const char*> options;
    std::string error;
  };
  const Case cases[] = {
      {"a module that comes back with its old build", {"--boot-old-build", "--leave-on-reboot", "100"},
       "Update failed while checking the new build: module 40F5849A runs build 1300 (2.12.1) after its reboot, not "
       "build 1400"},
      // A build above the file's is not the file's: a downgrade that did not take fails too.
      {"a module on a newer build that boots it again", {"--build", "1500", "--boot-old-build", "--leave-on-reboot", "100"},
       "Update failed while checking the new build: module 40F5849A runs build 1500 (2.12.1) after its reboot, not "
       "build 1400"},
      {"a module that comes back but never answers the build query",
       {"--late-build", "4,600000", "--leave-on-reboot", "100"},
       "Update failed while checking the new build: module 40F5849A came back after its reboot but did not answer the "
       "build query within 30 s"},
      {"a module that never comes back", {"--leave-on-reboot", "600000"},
       "Update failed while checking the new build: module 40F5849A did not come back within 30 s after its reboot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "updater/40F5849A/.settings", kOldSettings);
    SimProgram sim(module(c.options));
    ASSERT_NE(sim.port, 0u) << sim.line;
    const ProcessResult r = update({});
    const auto [simStatus, summary] = sim.Finish();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(last_line(r.err), c.error) << r.err;
    EXPECT_EQ(r.out.find(" runs build "), std::string::npos) << r.out;
    EXPECT_NE(settings().find("LATEST_TRANSFER=" + file + "\n"), std::string::npos) << settings();
    EXPECT_EQ(settings().find("LAST_TRANSFER_VERSION"), std::string::npos) << settings();
    EXPECT_NE(summary.find(" 1 reboots;"), std::string::npos) << summary;
    EXPECT_TRUE(NoHostErrors(summary));
    EXPECT_FALSE(marked());
  }
}

// Another build, once the module answered it a few times, is the answer: the run does not wait
// out the 30 s a module has to come back.
TEST_F(UpdateOutcome, AnotherBuildAfterTheRebootIsConfirmedThenTheRunEnds) {
  birdFile();
  SimProgram sim(module({"--boot-old-build", "--leave-on-reboot", "100"}));
  ASSERT_NE(sim.port, 0u) << sim.line;
  ProcessOptions options;
  const std::string report = dir / "slept";
  options.env = {"TESSALOOM_TEST_CLOCK_REPORT=" + report};
  const ProcessResult r = update({}, options);
  sim.Finish();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("runs build 1300 (2.12.1) after its reboot, not build 1400"), std::string::npos) << r.err;
  EXPECT_LT(std::stoul(ReadFile(report)), 15000u) << "not the whole wait for a module to come back";
}

// When the flow had to guess that the loader runs (a mark left behind, or LOAD never answered) and
// the module shows it did not, the guess costs no update: the whole update runs again, once.
// These modules take firmware in their application as a loader would, so only their build after
// the reboot tells; one whose uptime went back since the mark was made is known restarted at once.
TEST_F(UpdateOutcome, AGuessAboutTheLoaderThatProvesWrongCostsNoUpdate) {
  const std::string file = birdFile();
  struct Case {
    const char* what;
    const char* mark;  // the .loader file left behind; null: none
    std::vector<const char*> options;
    const char* line;  // what the run says of the guess
    const char* reboots;
  };
  const Case cases[] = {
      {"a stale mark", "Sun Dec 13 10:00:00 2026\nfw.bird\n", {"--app-takes-firmware"},
       "Module 40F5849A runs build 1300 again after its reboot: its loader was not running. Starting again with the "
       "loader.",
       " 2 reboots;"},
      {"a LOAD that never arrived", nullptr, {"--app-takes-firmware", "--upgrade-fault", "load:1:lose"},
       "Module 40F5849A runs build 1300 again after its reboot: its loader was not running. Starting again with the "
       "loader.",
       " 2 reboots;"},
      {"a mark from before the module last restarted", "Sun Dec 13 10:00:00 2026\nfw.bird\nuptime 90000\n",
       {"--app-takes-firmware"},
       "Module 40F5849A was left in its loader by an earlier update (Sun Dec 13 10:00:00 2026, with fw.bird) but has "
       "restarted since: updating it whole",
       " 1 reboots;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "updater/40F5849A/.settings", kOldSettings);
    if (c.mark != nullptr) WriteFile(dir / "updater/40F5849A/.loader", c.mark);
    std::vector<const char*> options = {"--leave-on-reboot", "100"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    SimProgram sim(module(options));
    ASSERT_NE(sim.port, 0u) << sim.line;
    const ProcessResult r = update({});
    const auto [simStatus, summary] = sim.Finish();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string(c.line) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(last_line(r.out), "40F5849A runs build 1400 (2.12.2)") << r.out;
    EXPECT_EQ(r.err, "") << "no failure is told of an update that succeeded";
    EXPECT_TRUE(ReadFile(dump) == ExpectedFlash(file, kSerial)) << "the flash differs from the file's firmware";
    EXPECT_NE(summary.find(std::string(c.reboots) + " build 1400; 1 loader starts"), std::string::npos) << summary;
    EXPECT_NE(settings().find("LAST_TRANSFER_VERSION=2.12.2\n"), std::string::npos) << settings();
    EXPECT_FALSE(marked());
  }
}

// A file whose information block names no build cannot be checked against the module: the run
// says so and ends as the transfer did.
TEST_F(UpdateOutcome, AFileThatNamesNoBuildIsInstalledWithoutTheCheck) {
  const std::string file = birdFile("info 0 2.12.2 40F5849A Shuttle");
  SimProgram sim(module({"--leave-on-reboot", "100"}));
  ASSERT_NE(sim.port, 0u) << sim.line;
  const ProcessResult r = update({});
  sim.Finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(last_line(r.out), "The file names no build, so what module 40F5849A runs now cannot be checked") << r.out;
  EXPECT_NE(settings().find("LATEST_TRANSFER=" + file + "\n"), std::string::npos) << settings();
  EXPECT_EQ(settings().find("LAST_TRANSFER_VERSION"), std::string::npos) << settings();
  EXPECT_TRUE(ReadFile(dump) == ExpectedFlash(file, kSerial));
}

// -l goes into the device's history with the file, only when the update ended as it should; -I
// shows it with the version the module reported, and -L never takes either for a build.
TEST_F(UpdateOutcome, TheNoteAndTheVersionGoWithTheDeviceOnlyWhenTheUpdateSucceeds) {
  const std::string file = birdFile();
  {
    SimProgram sim(module({"--boot-old-build"}));
    ASSERT_NE(sim.port, 0u) << sim.line;
    EXPECT_EQ(update({"-l", "first try"}).status, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "updater/40F5849A/.history"));
  SimProgram sim(module({"--leave-on-reboot", "100"}));
  ASSERT_NE(sim.port, 0u) << sim.line;
  const ProcessResult r = update({"-l", "bench 3\tafter rework"});
  sim.Finish();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string history = ReadFile(dir / "updater/40F5849A/.history");
  EXPECT_EQ(count(history, "\n"), 1u) << history;
  EXPECT_NE(history.find("\ttransfer\t" + file + "\tbench 3 after rework\n"), std::string::npos) << history;

  const ProcessResult info = RunUpdater({"-i", dir.path(), "-I", "-d", "40F5849A"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("LAST_TRANSFER_VERSION=2.12.2\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("bench 3 after rework"), std::string::npos) << info.out;
  const ProcessResult local = RunUpdater({"-i", dir.path(), "-L", "-d", "40F5849A"});
  EXPECT_EQ(local.status, 0);
  EXPECT_EQ(local.out.find("history"), std::string::npos) << local.out;
  EXPECT_EQ(local.out.find("loader"), std::string::npos) << local.out;
}

// Before anything is written into the module, one interruption ends the run at once.
TEST_F(UpdateOutcome, AnInterruptionBeforeTheBlocksEndsTheRunAndChangesNothing) {
  birdFile();
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // A module that never answers the handshake holds the run before any block for seconds,
    // whenever the signal comes after the file was read.
    SimProgram sim(module({"--drop-magic", "1000000"}));
    ASSERT_NE(sim.port, 0u) << sim.line;
    const ProcessResult r = update({}, interrupting(signal, "Updating from Birdfile", false));
    const auto [simStatus, summary] = sim.Finish();
    EXPECT_EQ(r.status, 128 + signal) << r.out << r.err;
    EXPECT_EQ(r.err, "Interrupted: nothing was written into module 40F5849A\n");
    EXPECT_EQ(settings(), kOldSettings);
    EXPECT_FALSE(marked());
    EXPECT_NE(summary.find("0 loader segments, 0 pieces written, 0 sums, 0 reboots; build 1300; 0 loader starts"),
              std::string::npos)
        << summary;
  }
}

// While the loader goes in, the first interruption only warns; the second aborts, leaving the
// module on its old build with a loader it never starts, and a new run starts over.
TEST_F(UpdateOutcome, AnUpdateAbortedWhileTheLoaderGoesInIsStartedOverByTheNextOne) {
  const std::string file = birdFile();
  const std::string consequence = "Interrupted: module 40F5849A keeps running its old build; run -U again to start over";
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    WriteFile(dir / "updater/40F5849A/.settings", kOldSettings);
    // Every chunk of the loader is acknowledged late (yet in time): seconds for the second
    // interruption to come while the loader goes in.
    SimProgram sim(module(slow("data", 1, 12)));
    ASSERT_NE(sim.port, 0u) << sim.line;
    const ProcessResult r = update({"-m", "0"}, interrupting(signal, "Transferring loader block 1 of 1", true));
    EXPECT_EQ(r.status, 128 + signal) << r.out << r.err;
    EXPECT_EQ(count(r.err, consequence + "\n"), 2u) << r.err;
    EXPECT_EQ(last_line(r.err), consequence) << r.err;
    EXPECT_EQ(settings(), kOldSettings);
    EXPECT_FALSE(marked());

    const ProcessResult again = update({});
    const auto [simStatus, summary] = sim.Finish();
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("\n40F5849A runs build 1400 (2.12.2)\n"), std::string::npos) << again.out;
    EXPECT_TRUE(ReadFile(dump) == ExpectedFlash(file, kSerial)) << "the flash differs from the file's firmware";
    EXPECT_NE(summary.find("1 reboots; build 1400; 1 loader starts"), std::string::npos) << summary;
  }
}

// Aborted once the loader runs, the module stays in its loader, and the line says so. The next run
// finds the mark and sends the firmware alone: a loader block sent to the running loader would
// have gone into the flash as firmware.
TEST_F(UpdateOutcome, AnUpdateAbortedInTheLoaderIsFinishedByTheNextOne) {
  const std::string file = birdFile();
  const std::string consequence =
      "Interrupted: module 40F5849A stays in its loader; to finish, run the same -U again (it sends the firmware to "
      "the loader)";
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    WriteFile(dir / "updater/40F5849A/.settings", kOldSettings);
    // The firmware's first pieces are summed late (yet in time): seconds for the second
    // interruption to come while the firmware goes in.
    SimProgram sim(module(slow("sum", 2, 9)));
    ASSERT_NE(sim.port, 0u) << sim.line;
    const ProcessResult r = update({}, interrupting(signal, "Transferring firmware block 1 of 2", true));
    EXPECT_EQ(r.status, 128 + signal) << r.out << r.err;
    EXPECT_EQ(count(r.err, consequence + "\n"), 2u) << r.err;
    EXPECT_EQ(last_line(r.err), consequence) << r.err;
    EXPECT_EQ(settings(), kOldSettings) << "nothing recorded";
    EXPECT_TRUE(marked());
    EXPECT_NE(ReadFile(dir / "updater/40F5849A/.loader").find("\nuptime "), std::string::npos)
        << "the mark notes the uptime of the loader it was made for";

    const ProcessResult again = update({});
    const auto [simStatus, summary] = sim.Finish();
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("Module 40F5849A was left in its loader by an earlier update"), std::string::npos)
        << again.out;
    EXPECT_EQ(again.out.find("Transferring loader block"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("\n40F5849A runs build 1400 (2.12.2)\n"), std::string::npos) << again.out;
    EXPECT_FALSE(marked());
    EXPECT_TRUE(ReadFile(dump) == ExpectedFlash(file, kSerial)) << "the flash differs from the file's firmware";
    EXPECT_NE(summary.find("upgrade: 1 loader segments,"), std::string::npos) << summary;
    EXPECT_TRUE(NoHostErrors(summary)) << "the second run spoke to the loader as a loader";
    EXPECT_NE(summary.find("1 reboots; build 1400; 1 loader starts"), std::string::npos) << summary;
  }
}

// A mark left by an earlier run whose module has been restarted since (it runs its application
// again) is found out at the first firmware block, and the loader goes in as usual.
TEST_F(UpdateOutcome, AStaleLoaderMarkGivesWayToAWholeUpdate) {
  const std::string file = birdFile();
  WriteFile(dir / "updater/40F5849A/.loader", "Sun Dec 13 10:00:00 2026\nfw.bird\n");
  SimProgram sim(module({"--leave-on-reboot", "100"}));
  ASSERT_NE(sim.port, 0u) << sim.line;
  const ProcessResult r = update({});
  const auto [simStatus, summary] = sim.Finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("its loader is not running. Starting again with the loader."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n40F5849A runs build 1400 (2.12.2)\n"), std::string::npos) << r.out;
  EXPECT_FALSE(marked());
  EXPECT_TRUE(ReadFile(dump) == ExpectedFlash(file, kSerial));
}

// Once the module was sent its reboot, an interruption ends the run at once: the transfer is
// recorded, the check of the new build is not made.
TEST_F(UpdateOutcome, AnInterruptionAfterTheRebootEndsTheRunAtOnce) {
  const std::string file = birdFile();
  SimProgram sim(module({"--leave-on-reboot", "600000"}));
  ASSERT_NE(sim.port, 0u) << sim.line;
  // The module never comes back: the run waits for it 15 s on a clock at half speed, long after
  // the signal, which follows the line printed just before the wait.
  ProcessOptions slower = interrupting(SIGINT, "Update time: ", false);
  slower.env = {"TESSALOOM_TEST_CLOCK_SCALE=0.5"};
  const ProcessResult r = update({}, slower);
  sim.Finish();
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(r.err, "Interrupted: module 40F5849A was rebooted into its new firmware; -D shows what it runs\n");
  EXPECT_NE(settings().find("LATEST_TRANSFER=" + file + "\n"), std::string::npos) << settings();
  EXPECT_FALSE(marked());
}
