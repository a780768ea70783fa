// updater -U against a simulated module on the network. The update finds the module by
// discovery, so these run only inside a network namespace of their own (CTest's network_*
// entries), never on the machine's own interfaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/BirdMaker.h"
#include "support/FirmwareImage.h"
#include "support/HostErrors.h"
#include "support/Process.h"
#include "support/SettingsFile.h"
#include "support/ServerFixture.h"
#include "support/SimProgram.h"

namespace {

const char kModuleAddress[] = "10.199.0.2";

struct NetworkUpdateCommand : testing::Test {
  void SetUp() override {
    if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  }
  // A BIRD file for the module 40F5849A of model Shuttle (5): one loader and two firmware blocks.
  std::string birdFile(const std::string& model = "Shuttle") {
    return MakeBird(dir / ("fw-" + model + ".bird"), "info 1400 2.12.2 40F5849A " + model +
                                                         "\nloader 0x10000000 code:300:1\nfirmware 0x00000000 "
                                                         "code:3000:2\nfirmware 0x00010000 code:700:3\n");
  }
  ProcessResult updater(std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", dir.path()});
    return RunUpdater(args, retried());
  }
  // The updater's waits between tries (for the link to drop after the reboot, which a TCP link
  // that reconnects by itself never reports) at a quarter of real time; the module's own absences
  // stay real, so a quarter leaves the updater's windows wide enough for them.
  static ProcessOptions retried() {
    ProcessOptions options;
    options.timeoutMs = 90000;
    options.fastRetries = true;
    options.env = {"TESSALOOM_TEST_CLOCK_SCALE=0.25"};
    return options;
  }
  std::string settings() { return DeviceSettingsText(dir.path(), "40F5849A"); }
  TempDir dir;
};

std::vector<const char*> module(std::vector<const char*> extra = {}) {
  std::vector<const char*> args = {"--tcp", "--discovery", kModuleAddress, "--serial", "40F5849A", "--model", "5",
                                   "--build", "1300", "--reboot-build", "1400", "--reboot-version", "2.12.2",
                                   "--leave-on-reboot", "200"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace

TEST_F(NetworkUpdateCommand, InstallsTheFileRecordsItAndTheModuleRunsIt) {
  const std::string file = birdFile();
  SimProgram sim(module());
  ASSERT_NE(sim.port, 0u) << sim.line;
  const ProcessResult r = updater({"-U", "-d", "40F5849A", "-f", file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Transferring loader block 1 of 1, 304 bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Transferring firmware block 2 of 2, 704 bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Transferred 2 blocks, 3708 total bytes\nUpdate time: "), std::string::npos) << r.out;
  // The module, asked after its reboot, runs the file's build; its version is recorded.
  EXPECT_NE(r.out.find(" sec\n40F5849A runs build 1400 (2.12.2)\n"), std::string::npos) << r.out;
  EXPECT_NE(settings().find("LATEST_TRANSFER=" + file + "\n"), std::string::npos) << settings();
  EXPECT_NE(settings().find("LAST_TRANSFER_DATE="), std::string::npos);
  EXPECT_NE(settings().find("LAST_TRANSFER_VERSION=2.12.2\n"), std::string::npos) << settings();
  EXPECT_FALSE(std::filesystem::exists(dir / "updater/40F5849A/.loader")) << "the loader mark goes with the reboot";

  const ProcessResult listed = updater({"-D", "-t", "TCP"});
  EXPECT_NE(listed.out.find("Shuttle        2.12.2 (      1400)"), std::string::npos) << listed.out;
  const auto [status, summary] = sim.Finish();
  EXPECT_TRUE(NoHostErrors(summary));
  // 3000 bytes in pieces of 256 (12) and 700 bytes (3): every piece written and checked.
  EXPECT_NE(summary.find("upgrade: 1 loader segments, 15 pieces written, 16 sums, 1 reboots; build 1400"),
            std::string::npos)
      << summary;
}

// A refused update ends with an error line, exit 1 and nothing recorded.
TEST_F(NetworkUpdateCommand, ARefusedUpdateRecordsNothing) {
  struct Case {
    const char* what;
    std::vector<const char*> moduleOptions;
    std::string model;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another model's file", {}, "Spindle",
       "Connected device model and Bird file model do not match [Shuttle] (0)\nBirdfile failed validation\n"
       "Update of module 40F5849A refused: the module is a Shuttle, which the file is not for\n"},
      // Refused at the loader's first block: the loader is never started.
      {"a block size of 0", {"--block-size", "0"}, "Shuttle",
       "Update failed while transferring the loader: module 40F5849A answered PREPARE for address 10000000 with a "
       "block size of 0 for loader block 1 of 1\n"},
      // The second firmware block lies beyond the module's flash: the first was written, yet
      // the module is not rebooted into half an image and nothing is recorded.
      {"a block beyond the flash", {"--flash", "0,8000"}, "Shuttle",
       "Update failed while transferring the firmware: module 40F5849A refused PREPARE for address 00010000 with "
       "status 1 for firmware block 2 of 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = birdFile(c.model);
    SimProgram sim(module(c.moduleOptions));
    ASSERT_NE(sim.port, 0u) << sim.line;
    const ProcessResult r = updater({"-U", "-d", "40F5849A", "-f", file});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(settings().find("LATEST_TRANSFER"), std::string::npos) << settings();
    const auto [status, summary] = sim.Finish();
    EXPECT_NE(summary.find("0 reboots"), std::string::npos) << summary;
  }
}

// A module behind a router is found on the router's bus and updated over the router's link;
// neither the router nor the other module behind it takes any of the firmware.
TEST_F(NetworkUpdateCommand, AModuleBehindARouterIsUpdatedThroughIt) {
  const std::string description = dir / "spindle.txt";
  WriteFile(description, "info 1400 2.12.2 2181F0EE Spindle\nloader 0x10000000 code:300:1\n"
                         "firmware 0x00000000 code:3000:2\nfirmware 0x00010000 code:700:3\n");
  const std::string file = dir / "spindle.bird";
  ASSERT_EQ(RunProcess({BIRDWRITER_BINARY, "-o", file, description}).status, 0);
  for (const char* transfer : {"1", "0"}) {
    SCOPED_TRACE(std::string("-m ") + transfer);
    const std::string dump = dir / "flash";
    SimProgram sim({"--tcp", "--discovery", kModuleAddress, "--serial", "D272031D", "--model", "4", "--address", "2",
                    "--child", "2181F0EE,6,9,900,2.9.0", "--child", "11223344,8,5,800,2.12.1", "--flash-dump",
                    dump.c_str(), "--reboot-build", "1400", "--reboot-version", "2.12.2"});
    ASSERT_NE(sim.port, 0u) << sim.line;
    const ProcessResult r = updater({"-U", "-d", "2181F0EE", "-r", "D272031D", "-f", file, "-m", transfer});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Transferred 2 blocks, 3708 total bytes\nUpdate time: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n2181F0EE runs build 1400 (2.12.2)\n"), std::string::npos) << r.out;
    sim.Finish();
    EXPECT_TRUE(ReadFile(dump + ".6") == ExpectedFlash(file, 0x2181F0EE)) << "the module's flash differs from the file";
    EXPECT_EQ(ReadFile(dump).size(), 0u);
    EXPECT_EQ(ReadFile(dump + ".8").size(), 0u);
    EXPECT_NE(ReadFile(dir / "updater/2181F0EE/.settings").find("LATEST_TRANSFER=" + file + "\n"), std::string::npos);
  }
}

// Without -b or -f the update takes the server's latest build when it is stored, else the latest
// download, else the latest transfer; it never downloads anything itself.
TEST_F(NetworkUpdateCommand, ChoosesTheStoredBuildTheServerOrTheHistoryNames) {
  ServerFixture server;
  const auto& builds = server.catalogue.devices.at(kShuttle).builds;
  struct Case {
    const char* what;
    uint32_t latest;      // the server's latest build; 0: no server
    const char* history;  // the device's settings before the update
    uint32_t installed;
    std::vector<std::string> lines;  // on the console, in this order
  };
  const Case cases[] = {
      {"the server's latest, stored", 1300, "LATEST_DOWNLOAD=1200.bird\n", 1300,
       {"Updating firmware with build: 1300\n"}},
      {"a newer build on the server, not stored", 1400, "LATEST_DOWNLOAD=1200.bird\nLATEST_TRANSFER=1300.bird\n", 1200,
       {"New firmware is available.  Updater will proceed if valid firmware is found locally.\n",
        "Updating with the Latest Download\n", "Updating firmware with build: 1200\n"}},
      {"no server and no download", 0, "LATEST_TRANSFER=1200.bird\n", 1200,
       {"Updating with the Latest Transfer\n", "Updating firmware with build: 1200\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const std::string device = home / "updater/40F5849A";
    std::filesystem::create_directories(device);
    for (const auto& [number, build] : builds)
      std::filesystem::copy_file(build.file, device + "/" + std::to_string(number) + ".bird");
    WriteFile(device + "/.settings", c.history);
    server.catalogue.devices.at(kShuttle).latest = c.latest;
    std::string url = "http://127.0.0.1:1/cgi/u";
    if (c.latest != 0) {
      server.Start();
      url = server.Url();
    }
    const std::string dump = home / "flash";
    const std::string rebootBuild = std::to_string(c.installed);
    const std::string rebootVersion = builds.at(c.installed).version;
    SimProgram sim(module({"--load-base", "20000000", "--flash", "8000000,100000", "--flash-dump", dump.c_str(),
                           "--reboot-build", rebootBuild.c_str(), "--reboot-version", rebootVersion.c_str()}));
    ASSERT_NE(sim.port, 0u) << sim.line;
    const ProcessResult r = RunUpdater({"-i", home.path(), "-u", url, "-U", "-d", "40F5849A"}, retried());
    sim.Finish();
    server.server.reset();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = r.out.find(line, at);
      EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << r.out;
    }
    const std::string installed = device + "/" + std::to_string(c.installed) + ".bird";
    EXPECT_TRUE(ReadFile(dump) == ExpectedFlash(installed, kShuttle, 0x08000000)) << "the module took another build";
    EXPECT_NE(ReadFile(device + "/.settings").find("LATEST_TRANSFER=" + std::to_string(c.installed) + ".bird\n"),
              std::string::npos);
    EXPECT_EQ(ListDirectory(device).size(), builds.size() + 1) << "nothing is downloaded";
  }
}
