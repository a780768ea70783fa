// updater -U on several modules in one run (-d all, or a list): updated at once, each line of a
// worker under its module's serial number, a summary at the end, and a status that is 0 only
// when every module was updated and runs its new build. Discovery multicasts, so these run only
// inside a network namespace of their own (CTest's network_* entries).
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/BirdMaker.h"
#include "support/HostErrors.h"
#include "support/Process.h"
#include "support/SettingsFile.h"
#include "support/SimProgram.h"

namespace {

// A build for any module of the model: the serial number goes in at the offsets.
const char kDescription[] =
    "info 1400 2.12.2 00000000 Shuttle\n"
    "loader 0x10000000 code:300:1\n"
    "firmware 0x00000000 code:3000:2\n"
    "offsets 0x00000008 0x00000020\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The summary's row of a module, empty when there is none.
std::string summary_row(const std::string& out, const std::string& serial) {
  const size_t summary = out.find("Summary:\n");
  if (summary == std::string::npos) return "";
  for (const std::string& line : lines_of(out.substr(summary)))
    if (line.rfind("    " + serial + "  ", 0) == 0) return line;
  return "";
}

struct NetworkFleetUpdate : testing::Test {
  void SetUp() override {
    if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
    ASSERT_FALSE(MakeBird(file, kDescription).empty());
  }

  // A Shuttle on the network that reboots into build 1400, with more options of its own.
  std::unique_ptr<SimProgram> module(const char* serial, std::vector<const char*> extra = {}) {
    std::vector<const char*> options = {"--tcp", "--discovery", "10.199.0.2", "--serial", serial, "--model", "5",
                                        "--build", "1300", "--version", "2.12.1", "--reboot-build", "1400",
                                        "--reboot-version", "2.12.2"};
    options.insert(options.end(), extra.begin(), extra.end());
    return std::make_unique<SimProgram>(options);
  }

  ProcessResult updater(std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", dir.path()});
    ProcessOptions options;
    options.timeoutMs = 120000;
    options.fastRetries = true;
    return RunUpdater(args, options);
  }

  std::string settings(const std::string& serial) { return DeviceSettingsText(dir.path(), serial); }

  TempDir dir;
  const std::string file = dir / "fw.bird";
};

}  // namespace

// One module refuses its loader, one leaves once its loader starts and never comes back; the
// others are updated and proved all the same, and the summary says which failed and why.
TEST_F(NetworkFleetUpdate, OneFailingAndOneVanishingModuleLeaveTheOthersUpdated) {
  auto good = module("40F5849A");
  auto refusing = module("2181F0EE", {"--upgrade-fault", "prepare:1:status"});
  auto leaving = module("11223344", {"--leave-on-load", "600000"});
  auto alsoGood = module("0BADF00D");
  for (auto* sim : {good.get(), refusing.get(), leaving.get(), alsoGood.get()}) ASSERT_NE(sim->port, 0u) << sim->line;

  const ProcessResult r = updater({"-U", "-d", "all", "-t", "TCP", "-f", file});
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  // Every line a worker wrote names its module first.
  const std::regex worker("^[0-9A-F]{8}: .*");
  const std::string out = r.out;
  const size_t from = out.find("Modules found: ");
  const size_t to = out.find("Summary:\n");
  ASSERT_NE(from, std::string::npos) << out;
  ASSERT_NE(to, std::string::npos) << out;
  for (const std::string& line : lines_of(out.substr(out.find('\n', from) + 1, to - out.find('\n', from) - 1)))
    EXPECT_TRUE(std::regex_match(line, worker)) << line;
  for (const std::string& line : lines_of(r.err)) EXPECT_TRUE(std::regex_match(line, worker)) << line;

  for (const char* serial : {"40F5849A", "0BADF00D"}) {
    EXPECT_NE(out.find(std::string(serial) + ": " + serial + " runs build 1400 (2.12.2)\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_match(summary_row(out, serial),
                                 std::regex("    " + std::string(serial) + "  1300 +1400 +[0-9.]+ s  updated")))
        << summary_row(out, serial);
    EXPECT_NE(settings(serial).find("LAST_TRANSFER_VERSION=2.12.2\n"), std::string::npos) << settings(serial);
  }
  EXPECT_NE(summary_row(out, "2181F0EE").find("failed: Update failed while transferring the loader: module 2181F0EE "
                                              "refused PREPARE"),
            std::string::npos)
      << out;
  EXPECT_NE(summary_row(out, "11223344").find("failed: Update failed while finding the module again after its "
                                              "loader started: module 11223344 did not come back"),
            std::string::npos)
      << out;
  for (const char* serial : {"2181F0EE", "11223344"})
    EXPECT_EQ(settings(serial).find("LAST_TRANSFER_VERSION"), std::string::npos) << serial << settings(serial);
  EXPECT_NE(out.find("2 of 4 modules updated\n"), std::string::npos) << out;

  for (auto* sim : {good.get(), refusing.get(), leaving.get(), alsoGood.get()}) {
    const auto [status, summary] = sim->Finish();
    EXPECT_EQ(status, 0) << summary;
    EXPECT_TRUE(NoHostErrors(summary)) << summary;
  }
}

// A list names the modules; those behind one router are updated through its one link.
TEST_F(NetworkFleetUpdate, AListOfModulesBehindARouterAreAllUpdated) {
  const std::string dump = dir / "flash";
  SimProgram router({"--tcp", "--discovery", "10.199.0.2", "--serial", "D272031D", "--model", "4", "--address", "2",
                     "--child", "2181F0EE,6,5,1300,2.12.1", "--child", "11223344,8,5,1300,2.12.1", "--reboot-build",
                     "1400", "--reboot-version", "2.12.2", "--flash-dump", dump.c_str()});
  ASSERT_NE(router.port, 0u) << router.line;

  const ProcessResult r = updater({"-U", "-d", "2181F0EE,11223344", "-r", "D272031D", "-f", file, "--jobs", "2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* serial : {"2181F0EE", "11223344"}) {
    EXPECT_TRUE(std::regex_match(summary_row(r.out, serial),
                                 std::regex("    " + std::string(serial) + "  1300 +1400 +[0-9.]+ s  updated")))
        << r.out;
    EXPECT_NE(settings(serial).find("LAST_TRANSFER_VERSION=2.12.2\n"), std::string::npos) << settings(serial);
  }
  EXPECT_NE(r.out.find("2 of 2 modules updated\n"), std::string::npos) << r.out;
  const auto [status, summary] = router.Finish();
  EXPECT_EQ(status, 0) << summary;
  EXPECT_TRUE(NoHostErrors(summary)) << summary;
  // Each child's flash holds its own image: the firmware block with its own serial number in it.
  EXPECT_GE(ReadFile(dump + ".6").size(), 3000u);
  EXPECT_GE(ReadFile(dump + ".8").size(), 3000u);
  EXPECT_NE(ReadFile(dump + ".6"), ReadFile(dump + ".8"));
}

// With --json, standard output is one document naming each module's outcome and cause, and the
// devices discovery found; the text goes to standard error.
TEST_F(NetworkFleetUpdate, JsonHoldsEachModulesOutcomeAndTheDevicesFound) {
  auto good = module("40F5849A", {"--name", "Bench A"});
  auto refusing = module("2181F0EE", {"--upgrade-fault", "prepare:1:status"});
  for (auto* sim : {good.get(), refusing.get()}) ASSERT_NE(sim->port, 0u) << sim->line;

  // Standard output is one JSON document for python's reader as well.
  const auto python_reads = [&](const std::string& out) {
    WriteFile(dir / "out.json", out);
    return RunProcess({"/usr/bin/python3", "-m", "json.tool", dir / "out.json"}).status == 0;
  };
  const ProcessResult found = updater({"-D", "-t", "TCP", "--json"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_TRUE(python_reads(found.out)) << found.out;
  nlohmann::json d = nlohmann::json::parse(found.out);
  EXPECT_EQ(d["discover"]["transport"], "TCPIP");
  ASSERT_EQ(d["discover"]["devices"].size(), 2u) << d.dump(2);
  for (const auto& device : d["discover"]["devices"]) {
    EXPECT_EQ(device["model"], 5);
    EXPECT_EQ(device["modelName"], "Shuttle");
    EXPECT_EQ(device["version"], "2.12.1");
    EXPECT_EQ(device["build"], 1300);
    EXPECT_EQ(device["ipAddress"], "10.199.0.2");
    EXPECT_EQ(device["error"], nullptr);
    if (device["serial"] == "40F5849A") {
      EXPECT_EQ(device["name"], "Bench A");
    }
  }

  const ProcessResult r = updater({"-U", "-d", "40F5849A,2181F0EE", "-f", file, "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(python_reads(r.out)) << r.out;
  d = nlohmann::json::parse(r.out);  // throws, failing the test, unless the output is one document
  EXPECT_EQ(d["status"], 1);
  ASSERT_EQ(d["update"].size(), 2u) << d.dump(2);
  EXPECT_EQ(d["update"][0]["serial"], "40F5849A");
  EXPECT_EQ(d["update"][0]["ok"], true);
  EXPECT_EQ(d["update"][0]["buildBefore"], 1300);
  EXPECT_EQ(d["update"][0]["buildAfter"], 1400);
  EXPECT_EQ(d["update"][0]["versionAfter"], "2.12.2");
  EXPECT_EQ(d["update"][0]["cause"], nullptr);
  EXPECT_EQ(d["update"][1]["serial"], "2181F0EE");
  EXPECT_EQ(d["update"][1]["ok"], false);
  EXPECT_NE(d["update"][1]["cause"].get<std::string>().find("refused PREPARE"), std::string::npos) << d.dump(2);
  EXPECT_NE(r.err.find("40F5849A: 40F5849A runs build 1400 (2.12.2)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Summary:\n"), std::string::npos) << r.err;
  for (auto* sim : {good.get(), refusing.get()}) EXPECT_EQ(sim->Finish().first, 0);
}

// A failure has one cause whether the module is updated alone or among others: the update's last
// line, naming the module, the step and why.
TEST_F(NetworkFleetUpdate, AModuleFailsWithTheSameCauseAloneAndAmongOthers) {
  auto good = module("40F5849A");
  auto heddle = module("2181F0EE", {"--model", "6"});  // the Shuttle's file is refused for it, in three lines
  for (auto* sim : {good.get(), heddle.get()}) ASSERT_NE(sim->port, 0u) << sim->line;

  const ProcessResult alone = updater({"-U", "-d", "2181F0EE", "-f", file, "--json"});
  EXPECT_EQ(alone.status, 1) << alone.err;
  const ProcessResult among = updater({"-U", "-d", "40F5849A,2181F0EE", "-f", file, "--json"});
  EXPECT_EQ(among.status, 1) << among.err;
  const nlohmann::json a = nlohmann::json::parse(alone.out);
  const nlohmann::json b = nlohmann::json::parse(among.out);
  ASSERT_EQ(a["update"].size(), 1u) << a.dump(2);
  ASSERT_EQ(b["update"].size(), 2u) << b.dump(2);
  ASSERT_TRUE(a["update"][0]["cause"].is_string()) << a.dump(2);
  const std::string cause = a["update"][0]["cause"];
  EXPECT_EQ(cause.rfind("Update of module 2181F0EE refused: ", 0), 0u) << cause;
  EXPECT_EQ(b["update"][1]["cause"], cause) << b.dump(2);
  EXPECT_NE(summary_row(among.err, "2181F0EE").find("failed: " + cause), std::string::npos) << among.err;
  EXPECT_EQ(b["update"][0]["ok"], true) << b.dump(2);
  for (auto* sim : {good.get(), heddle.get()}) EXPECT_EQ(sim->Finish().first, 0);
}
