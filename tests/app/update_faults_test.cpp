// updater -U against a simulated network module that misbehaves in one way per case. Every
// case ends one of two ways: the update succeeds and the module's flash holds exactly the
// file's firmware, or it fails with exit 1 and an error line, the module is not rebooted and
// the device's settings are as they were. Never anything in between.
//
// The update finds the module by discovery, so these run only inside a network namespace of
// their own (CTest's network_* entries). Retry waits run under a test-only time scale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/BirdMaker.h"
#include "support/FirmwareImage.h"
#include "support/HostErrors.h"
#include "support/Process.h"
#include "support/SimProgram.h"

namespace {

const char kModuleAddress[] = "10.199.0.2";
constexpr uint32_t kSerial = 0x40F5849A;
const char kOldSettings[] = "LATEST_DOWNLOAD=1300.bird\nLATEST_TRANSFER=1200.bird\n";

struct Case {
  const char* what;
  std::vector<const char*> moduleOptions;
  std::vector<std::string> updaterOptions;
  std::string error;  // empty: the update succeeds
  bool leavesOnReboot = true;  // the module drops its link while it boots the new firmware
  std::string neverSaid = "";  // what the run must not print; empty: anything goes
};

class UpdateFaults : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  }

  // One loader block and two firmware blocks; the second firmware block carries the place
  // where the serial number goes.
  std::string birdFile(const std::string& name, const std::string& extra = "") {
    return MakeBird(dir / (name + ".bird"), ShuttleBuild() + extra);
  }

  void run(const Case& c, const std::string& file) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(dir / "updater/40F5849A");
    WriteFile(dir / "updater/40F5849A/.settings", kOldSettings);
    const std::string dump = dir / "flash";
    std::vector<const char*> options = {"--tcp", "--discovery", kModuleAddress, "--serial", "40F5849A", "--model",
                                        "5", "--build", "1300", "--reboot-build", "1400", "--reboot-version",
                                        "2.12.2", "--flash-dump", dump.c_str()};
    if (c.leavesOnReboot) options.insert(options.end(), {"--leave-on-reboot", "100"});
    options.insert(options.end(), c.moduleOptions.begin(), c.moduleOptions.end());
    SimProgram sim(options);
    ASSERT_NE(sim.port, 0u) << sim.line;

    std::vector<std::string> args = {"-i", dir.path(), "-U", "-d", "40F5849A", "-f", file};
    args.insert(args.end(), c.updaterOptions.begin(), c.updaterOptions.end());
    ProcessOptions run;
    run.timeoutMs = 90000;
    run.fastRetries = true;
    const ProcessResult r = RunUpdater(args, run);
    const auto [simStatus, summary] = sim.Finish();
    // However the module misbehaves, every request the host sends is well formed.
    EXPECT_TRUE(NoHostErrors(summary));
    if (!c.neverSaid.empty()) {
      EXPECT_EQ(r.out.find(c.neverSaid), std::string::npos) << r.out;
    }
    const std::string settings = ReadFile(dir / "updater/40F5849A/.settings");
    const std::string flash = ReadFile(dump);

    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n40F5849A runs build 1400 (2.12.2)\n"), std::string::npos) << r.out;
      EXPECT_NE(settings.find("LATEST_TRANSFER=" + file + "\n"), std::string::npos) << settings;
      EXPECT_NE(summary.find(", 1 reboots; build 1400"), std::string::npos) << summary;
      EXPECT_TRUE(flash == ExpectedFlash(file, kSerial)) << "the flash differs from the file's firmware";
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      // The last line on the console says why; the module runs what it ran before.
      const size_t last = r.err.rfind('\n', r.err.size() - 2);
      EXPECT_EQ(r.err.substr(last == std::string::npos ? 0 : last + 1), c.error + "\n") << r.err;
      EXPECT_EQ(settings, kOldSettings);
      EXPECT_NE(summary.find(" 0 reboots; build 1300"), std::string::npos) << summary;
      // A loader that missed anything is never started.
      if (c.error.find("transferring the loader") != std::string::npos) {
        EXPECT_NE(summary.find("; 0 loader starts"), std::string::npos) << summary;
      }
    }
    EXPECT_FALSE(r.timedOut);
  }

  TempDir dir;
};

}  // namespace

// Replies that go missing, come late or come wrong once are survived by the block's retries, the
// module's restarts by finding it again; the flash ends exactly right.
TEST_F(UpdateFaults, SurvivableFaultsEndInACorrectFlash) {
  const std::string file = birdFile("fw", "offsets 0x00000100 0x00000200\n");
  const Case cases[] = {
      {"nothing wrong", {}, {}, ""},
      {"a dropped INIT reply", {"--upgrade-fault", "init:1:drop"}, {}, ""},
      {"a lost INIT", {"--upgrade-fault", "init:1:lose"}, {}, ""},
      {"a loader block whose sum is wrong once", {"--upgrade-fault", "sum:1:badsum"}, {}, ""},
      // The fifth attempt is the loader block's last, and it is made.
      {"a loader block whose sum is wrong four times",
       {"--upgrade-fault", "sum:1:badsum", "--upgrade-fault", "sum:2:badsum", "--upgrade-fault", "sum:3:badsum",
        "--upgrade-fault", "sum:4:badsum"}, {}, ""},
      // Data after a PREPARE the module never got would not go where the block says: the PREPARE
      // is asked again, rather than the loader being found wanting later.
      {"a lost loader PREPARE", {"--upgrade-fault", "prepare:1:lose"}, {}, "", true, "Starting again with the loader"},
      {"a loader DATA reply dropped", {"--upgrade-fault", "data:3:drop"}, {"-m", "0"}, ""},
      {"a dropped loader PREPARE reply", {"--upgrade-fault", "prepare:1:drop"}, {}, ""},
      {"a dropped firmware PREPARE reply", {"--upgrade-fault", "prepare:2:drop"}, {}, ""},
      {"a PREPARE reply of the wrong length", {"--upgrade-fault", "prepare:3:short"}, {}, ""},
      {"a dropped WRITE reply", {"--upgrade-fault", "write:3:drop"}, {}, ""},
      {"a late WRITE reply", {"--upgrade-fault", "write:4:late:1300"}, {}, ""},
      {"a late SUM reply", {"--upgrade-fault", "sum:2:late:1500"}, {}, ""},
      {"a SUM one too high", {"--upgrade-fault", "sum:3:badsum"}, {}, ""},
      {"a WRITE that fails once", {"--upgrade-fault", "write:2:status"}, {}, ""},
      {"a chunk taken one byte short", {"--upgrade-fault", "data:20:miscount"}, {"-m", "0"}, ""},
      {"a dropped DATA reply", {"--upgrade-fault", "data:30:drop"}, {"-m", "0"}, ""},
      {"a SUM reply of the wrong length", {"--upgrade-fault", "sum:4:short"}, {}, ""},
      {"a restart into the loader after answering LOAD", {"--leave-on-load", "300"}, {}, ""},
      {"a restart into the loader without answering LOAD", {"--leave-on-load", "300", "--load-reply", "never"}, {}, ""},
      {"LOAD answered once the host is back", {"--leave-on-load", "300", "--load-reply", "after-return"}, {}, ""},
      // The firmware is refused where the loader takes it: the loader never started, so the
      // loader goes in once more.
      {"a LOAD lost once", {"--upgrade-fault", "load:1:lose"}, {}, ""},
      {"a module that never drops after REBOOT", {}, {}, "", false},
  };
  for (const Case& c : cases) run(c, file);
}

// What cannot be survived ends the update before the module is rebooted into anything.
TEST_F(UpdateFaults, FatalFaultsFailCleanly) {
  const std::string file = birdFile("fw");
  const Case cases[] = {
      {"an INIT that is never answered", {"--upgrade-fault", "init:1:drop", "--upgrade-fault", "init:2:drop",
                                          "--upgrade-fault", "init:3:drop", "--upgrade-fault", "init:4:drop",
                                          "--upgrade-fault", "init:5:drop"}, {},
       "Update failed while transferring the loader: module 40F5849A did not answer INIT after 5 attempts"},
      // A loader that misses a block is never started.
      {"a loader block refused", {"--upgrade-fault", "prepare:1:status"}, {},
       "Update failed while transferring the loader: module 40F5849A refused PREPARE for address 10000000 with "
       "status 15 for loader block 1 of 1"},
      {"a loader block whose SUM fails every time",
       {"--upgrade-fault", "sum:1:status", "--upgrade-fault", "sum:2:status", "--upgrade-fault", "sum:3:status",
        "--upgrade-fault", "sum:4:status", "--upgrade-fault", "sum:5:status"}, {},
       "Update failed while transferring the loader: module 40F5849A answered SUM with status 15 for loader block 1 "
       "of 1 after 5 attempts"},
      {"a firmware PREPARE refused", {"--upgrade-fault", "prepare:2:status"}, {},
       "Update failed while transferring the firmware: module 40F5849A refused PREPARE for address 00000000 with "
       "status 15 for firmware block 1 of 2"},
      {"a block size of 0", {"--block-size", "0"}, {},
       "Update failed while transferring the loader: module 40F5849A answered PREPARE for address 10000000 with a "
       "block size of 0 for loader block 1 of 1"},
      {"a module that vanishes during a DATA request", {"--upgrade-fault", "data:20:vanish:300"}, {"-m", "0"},
       "Update failed while transferring the firmware: module 40F5849A could not be sent PREPARE (Connection error) "
       "for firmware block 1 of 2 after 2 attempts"},
      {"a module that never comes back from its loader", {"--leave-on-load", "600000"}, {},
       "Update failed while finding the module again after its loader started: module 40F5849A did not come back "
       "within 15 s after its loader started"},
      {"every WRITE failing", {"--upgrade-fault", "write:1:status", "--upgrade-fault", "write:2:status",
                               "--upgrade-fault", "write:3:status", "--upgrade-fault", "write:4:status",
                               "--upgrade-fault", "write:5:status"}, {},
       "Update failed while transferring the firmware: module 40F5849A refused WRITE of 256 bytes with status 15 for "
       "firmware block 1 of 2 after 5 attempts"},
      // A LOAD that never arrives looks like a loader that does not answer it; the firmware then
      // refused twice tells that no loader ever started.
      {"a LOAD lost twice", {"--upgrade-fault", "load:1:lose", "--upgrade-fault", "load:2:lose"}, {},
       "Update failed while transferring the firmware: module 40F5849A refused PREPARE for address 00000000 with "
       "status 1 for firmware block 1 of 2; its loader did not start (LOAD was not answered)"},
  };
  for (const Case& c : cases) run(c, file);
}

// The file is checked against the module before anything is sent to it.
TEST_F(UpdateFaults, AFileForAnotherModuleIsRefusedFirst) {
  const Case modelCase = {"another model's file", {}, {},
                          "Update of module 40F5849A refused: the module is a Shuttle, which the file is not for"};
  WriteFile(dir / "spindle.txt", "info 1400 2.12.2 40F5849A Spindle\nloader 0x10000000 code:300:1\n"
                                 "firmware 0x00000000 code:3000:2\n");
  ASSERT_EQ(RunProcess({BIRDWRITER_BINARY, "-o", dir / "spindle.bird", dir / "spindle.txt"}).status, 0);
  run(modelCase, dir / "spindle.bird");

  WriteFile(dir / "other.txt", "info 1400 2.12.2 11223344 Shuttle\nloader 0x10000000 code:300:1\n"
                               "firmware 0x00000000 code:3000:2\n");
  ASSERT_EQ(RunProcess({BIRDWRITER_BINARY, "-o", dir / "other.bird", dir / "other.txt"}).status, 0);
  run({"another module's file", {}, {}, "Update of module 40F5849A refused: the file was made for serial number 11223344"},
      dir / "other.bird");

  WriteFile(dir / "empty.txt", "info 1400 2.12.2 40F5849A Shuttle\nloader 0x10000000 code:300:1\n");
  ASSERT_EQ(RunProcess({BIRDWRITER_BINARY, "-o", dir / "empty.bird", dir / "empty.txt"}).status, 0);
  run({"a file without firmware", {}, {"-OVERRIDE"}, "The BIRD file holds no firmware blocks"}, dir / "empty.bird");
}
