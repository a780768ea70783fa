// What -U records for a file whose path is hostile: a line break and an equals sign in it must
// not end the LATEST_TRANSFER line and start a key of their own. Against a simulated module on
// the network, so only inside a network namespace of its own (CTest's network_* entries).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/BirdMaker.h"
#include "support/NamespacedUpdater.h"
#include "support/Process.h"
#include "support/SettingsFile.h"
#include "support/SimProgram.h"

namespace {

constexpr const char* kBuild =
    "info 1400 2.12.2 40F5849A Shuttle\nloader 0x10000000 code:300:1\nfirmware 0x00000000 code:3000:2\n";

struct HostileStoreUpdate : NamespacedUpdater {
  // The updater's waits at a quarter of real time; the module's own absences stay real.
  ProcessResult fast(std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", home.path()});
    ProcessOptions options;
    options.timeoutMs = 90000;
    options.fastRetries = true;
    options.env = {"TESSALOOM_TEST_CLOCK_SCALE=0.25"};
    return RunUpdater(args, options);
  }
};

}  // namespace

TEST_F(HostileStoreUpdate, APathWithALineBreakIsRecordedOnItsOwnLine) {
  const std::string file = home / "fw\nLATEST_DOWNLOAD=9999.bird\tx.bird";
  ASSERT_FALSE(MakeBird(file, kBuild).empty());
  SimProgram sim({"--tcp", "--discovery", "10.199.0.2", "--serial", "40F5849A", "--model", "5", "--build", "1300",
                  "--reboot-build", "1400", "--reboot-version", "2.12.2", "--leave-on-reboot", "200"});
  ASSERT_NE(sim.port, 0u) << sim.line;

  const ProcessResult r = fast({"-U", "-d", "40F5849A", "-f", file});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string settings = home / "updater/40F5849A/.settings";
  const std::string text = ReadFile(settings);
  const std::string written = home.path() + "/fw\\nLATEST_DOWNLOAD=9999.bird\\tx.bird";
  EXPECT_NE(text.find("\nLATEST_TRANSFER=" + written + "\n"), std::string::npos) << text;
  const auto entries = ReadSettings(settings);
  EXPECT_EQ(entries.count("LATEST_DOWNLOAD"), 0u) << text;
  EXPECT_EQ(entries.at("LATEST_TRANSFER"), written);
  EXPECT_EQ(entries.at("LAST_TRANSFER_VERSION"), "2.12.2");
  // Every line is one entry: no control character is left in the file.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find('='), std::string::npos) << line;
    for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }

  // What was recorded reads back as written, and -I shows it on one line.
  const ProcessResult shown = fast({"-I", "-d", "40F5849A"});
  EXPECT_NE(shown.out.find("\nLATEST_TRANSFER=" + written + "\nLAST_TRANSFER_DATE="), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("\nLATEST_DOWNLOAD="), std::string::npos) << shown.out;
  sim.Finish();
}

// A record that cannot be written does not pass for one: the module runs its new build, and the
// run says that the store does not know it.
TEST_F(HostileStoreUpdate, AnUpdateThatCannotBeRecordedSaysSo) {
  // A long path, and settings just under their cap: recording the path takes them over it.
  const std::string file = home / (std::string(200, 'f') + ".bird");
  ASSERT_FALSE(MakeBird(file, kBuild).empty());
  const std::string settings = home / "updater/40F5849A/.settings";
  std::filesystem::create_directories(home / "updater/40F5849A");
  const std::string before = "NOTE=" + std::string(65536 - 100, 'n') + "\n";
  WriteFile(settings, before);
  SimProgram sim({"--tcp", "--discovery", "10.199.0.2", "--serial", "40F5849A", "--model", "5", "--build", "1300",
                  "--reboot-build", "1400", "--reboot-version", "2.12.2", "--leave-on-reboot", "200"});
  ASSERT_NE(sim.port, 0u) << sim.line;

  const ProcessResult r = fast({"-U", "-d", "40F5849A", "-f", file});
  sim.Finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("40F5849A runs build 1400 (2.12.2)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Module 40F5849A was updated, but the update could not be recorded: Not writing "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(ReadFile(settings) == before) << "nothing half written";
}
