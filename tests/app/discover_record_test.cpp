// What updater -D records in the store of each module it found, against simulated modules on the
// network (and behind a router), and how -I shows it. These discover by multicast, so they run
// only inside a network namespace of their own (CTest's network_discover_record_* entries).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/NamespacedUpdater.h"
#include "support/Process.h"
#include "support/SettingsFile.h"
#include "support/SimProgram.h"

namespace fs = std::filesystem;

namespace {

const char kModuleAddress[] = "10.199.0.2";
const std::string kStamp = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";

// The LAST_SEEN_ keys but the date, which is checked for its form.
std::map<std::string, std::string> seen(const std::string& path) {
  std::map<std::string, std::string> found;
  for (const auto& [key, value] : ReadSettings(path)) {
    if (key.rfind("LAST_SEEN_", 0) != 0) continue;
    if (key == "LAST_SEEN_DATE")
      EXPECT_TRUE(std::regex_match(value, std::regex(kStamp))) << value;
    else
      found[key] = value;
  }
  return found;
}

struct NetworkDiscoverRecord : NamespacedUpdater {
  std::string device(const std::string& serial) const { return home / ("updater/" + serial); }
};

}  // namespace

TEST_F(NetworkDiscoverRecord, EachModuleFoundIsRecordedAndNothingElseChanges) {
  // A device the store already holds keeps its builds and its history.
  fs::create_directories(device("40F5849A"));
  WriteFile(device("40F5849A") + "/.settings",
            "CREATED_TIME=Wed Feb 11 14:03:27 2026\nLATEST_DOWNLOAD=1300.bird\nLAST_DOWNLOAD_DATE=Wed Feb 11 14:03:27 "
            "2026\nLATEST_TRANSFER=1200.bird\n");
  WriteFile(device("40F5849A") + "/1300.bird", "kept as it is");

  SimProgram a({"--tcp", "--discovery", kModuleAddress, "--serial", "40F5849A", "--address", "4", "--model", "5",
                "--build", "1300", "--version", "2.12.1", "--name", "Bench A"});
  SimProgram b({"--tcp", "--discovery", kModuleAddress, "--serial", "2181F0EE", "--address", "6", "--model", "9",
                "--build", "900", "--version", "2.9.0", "--name", "Too old to say"});
  ASSERT_NE(a.port, 0u) << a.line;
  ASSERT_NE(b.port, 0u) << b.line;
  const ProcessResult r = updater({"-D", "-t", "TCP"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("40F5849A  04       04      Shuttle"), std::string::npos) << r.out;

  EXPECT_EQ(seen(device("40F5849A") + "/.settings"), (std::map<std::string, std::string>{
                                                         {"LAST_SEEN_MODEL", "5 Shuttle"},
                                                         {"LAST_SEEN_VERSION", "2.12.1"},
                                                         {"LAST_SEEN_BUILD", "1300"},
                                                         {"LAST_SEEN_NAME", "Bench A"},
                                                         {"LAST_SEEN_TRANSPORT", "TCPIP"},
                                                         {"LAST_SEEN_ADDRESS", "10.199.0.2"},
                                                     }));
  // Older than 2.10.4: it has no name to record.
  EXPECT_EQ(seen(device("2181F0EE") + "/.settings"), (std::map<std::string, std::string>{
                                                         {"LAST_SEEN_MODEL", "9 Spindle"},
                                                         {"LAST_SEEN_VERSION", "2.9.0"},
                                                         {"LAST_SEEN_BUILD", "900"},
                                                         {"LAST_SEEN_NAME", ""},
                                                         {"LAST_SEEN_TRANSPORT", "TCPIP"},
                                                         {"LAST_SEEN_ADDRESS", "10.199.0.2"},
                                                     }));

  const auto kept = ReadSettings(device("40F5849A") + "/.settings");
  EXPECT_EQ(kept.at("CREATED_TIME"), "Wed Feb 11 14:03:27 2026");
  EXPECT_EQ(kept.at("LATEST_DOWNLOAD"), "1300.bird");
  EXPECT_EQ(kept.at("LAST_DOWNLOAD_DATE"), "Wed Feb 11 14:03:27 2026");
  EXPECT_EQ(kept.at("LATEST_TRANSFER"), "1200.bird");
  EXPECT_EQ(kept.count("LAST_TRANSFER_DATE"), 0u);
  EXPECT_EQ(ReadFile(device("40F5849A") + "/1300.bird"), "kept as it is");
  EXPECT_EQ(ListDirectory(home / "updater"), (std::vector<std::string>{"2181F0EE", "40F5849A"}));
  EXPECT_EQ(ListDirectory(device("40F5849A")), (std::vector<std::string>{".settings", "1300.bird"}));
  EXPECT_EQ(ListDirectory(device("2181F0EE")), (std::vector<std::string>{".settings"}));

  // -I shows the record, one key a line.
  const ProcessResult info = updater({"-I", "-d", "40F5849A"});
  EXPECT_EQ(info.status, 0);
  EXPECT_TRUE(std::regex_search(info.out, std::regex("\nLAST_SEEN_MODEL=5 Shuttle\nLAST_SEEN_VERSION=2\\.12\\.1\n"
                                                     "LAST_SEEN_BUILD=1300\nLAST_SEEN_NAME=Bench A\n"
                                                     "LAST_SEEN_TRANSPORT=TCPIP\nLAST_SEEN_ADDRESS=10\\.199\\.0\\.2\n"
                                                     "LAST_SEEN_DATE=" + kStamp + "\n")))
      << info.out;
  EXPECT_NE(info.out.find("\nLATEST_TRANSFER=1200.bird\n"), std::string::npos) << info.out;
}

TEST_F(NetworkDiscoverRecord, ModulesBehindARouterAreRecordedWithTheirRoute) {
  SimProgram router({"--tcp", "--discovery", kModuleAddress, "--serial", "D272031D", "--address", "2", "--model",
                     "19", "--child", "ABCD0001,0x20,13,900,2.9.0", "--child", "00000022,36,14,901,2.16.3"});
  ASSERT_NE(router.port, 0u) << router.line;
  const ProcessResult r = updater({"-D", "-r", "D272031D", "-t", "TCP"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(seen(device("ABCD0001") + "/.settings"), (std::map<std::string, std::string>{
                                                         {"LAST_SEEN_MODEL", "13 Reed"},
                                                         {"LAST_SEEN_VERSION", "2.9.0"},
                                                         {"LAST_SEEN_BUILD", "900"},
                                                         {"LAST_SEEN_NAME", ""},
                                                         {"LAST_SEEN_TRANSPORT", "TCPIP through router D272031D"},
                                                         {"LAST_SEEN_ADDRESS", "20"},
                                                     }));
  EXPECT_EQ(seen(device("00000022") + "/.settings").at("LAST_SEEN_ADDRESS"), "24");
  // The router is how they were reached, not one of the modules found.
  EXPECT_EQ(ListDirectory(home / "updater"), (std::vector<std::string>{"00000022", "ABCD0001"}));
}
