// -I of the real program over a store filled by -G (with and without -l) against the local update
// server: one device's builds, history and notes, one line per device, and nothing made for a
// device the store does not hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/ServerFixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kVersion = "Updater (Version: 2.12.1 Feb 11 2026)\n";
// The settings' time stamp: "Wed Feb 11 14:03:27 2026".
const std::string kStamp = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";

struct ViewInfo : testing::Test {
  void SetUp() override { server.Start(); }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", store.path(), "-u", server.Url()});
    return RunUpdater(args);
  }
  std::string device(const std::string& serial) const { return store / ("updater/" + serial); }
  ServerFixture server;
  TempDir store;
};

}  // namespace

TEST_F(ViewInfo, ShowsTheBuildsHistoryAndNotesThatDownloadsLeft) {
  ASSERT_EQ(run({"-G", "-d", "40F5849A", "-b", "1200"}).status, 0);
  const ProcessResult got = run({"-G", "-d", "40F5849A", "-l", "bench A\tbefore\nthe trip"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");

  const ProcessResult r = run({"-I", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto size = [&](const char* file) { return std::to_string(fs::file_size(device("40F5849A") + "/" + file)); };
  ASSERT_EQ(r.out.rfind(kVersion, 0), 0u) << r.out;
  const std::regex expected("Stored information for device \\[40F5849A\\]:\n"
                            "Build 1300: version 2\\.11\\.0, " + size("1300.bird") + " bytes, stored " + kStamp + "\n"
                            "Build 1200: version 2\\.10\\.3, " + size("1200.bird") + " bytes, stored " + kStamp + "\n"
                            "LATEST_DOWNLOAD=1300\\.bird\n"
                            "LAST_DOWNLOAD_DATE=" + kStamp + "\n"
                            "Not seen by discovery \\(-D\\) yet\n"
                            // Control characters in the note become spaces: it stays one line.
                            "History: " + kStamp + " download 1300\\.bird: bench A before the trip\n");
  EXPECT_TRUE(std::regex_match(r.out.substr(kVersion.size()), expected)) << r.out;

  // The notes are kept where the build list never looks.
  const ProcessResult local = run({"-L", "-d", "40F5849A"});
  EXPECT_EQ(local.out.find("history"), std::string::npos) << local.out;
  EXPECT_NE(local.out.find("1300           \t2.11.0"), std::string::npos) << local.out;

  // A second note is appended after the first.
  ASSERT_EQ(run({"-G", "-d", "40F5849A", "-b", "1200", "-l", "back to 1200"}).status, 0);
  const std::string history = ReadFile(device("40F5849A") + "/.history");
  EXPECT_TRUE(std::regex_match(history, std::regex(kStamp + "\tdownload\t1300\\.bird\tbench A before the trip\n" + kStamp +
                                                   "\tdownload\t1200\\.bird\tback to 1200\n")))
      << history;
}

TEST_F(ViewInfo, ANoteIsKeptOnlyWhenTheDownloadSucceeded) {
  const ProcessResult refused = run({"-G", "-d", "40F5849A", "-b", "999", "-l", "never fetched"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(fs::exists(device("40F5849A") + "/.history"));
  const ProcessResult plain = run({"-G", "-d", "40F5849A"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_FALSE(fs::exists(device("40F5849A") + "/.history")) << "no -l, no note";
  EXPECT_EQ(run({"-I", "-d", "40F5849A"}).out.find("History:"), std::string::npos);
}

TEST_F(ViewInfo, WithoutADeviceListsOneLinePerDeviceFolder) {
  // An empty store: nothing at all.
  const ProcessResult empty = run({"-I"});
  EXPECT_EQ(empty.out, kVersion);
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(empty.status, 0);

  ASSERT_EQ(run({"-G", "-d", "40F5849A", "-b", "1200"}).status, 0);
  ASSERT_EQ(run({"-G", "-d", "40F5849A"}).status, 0);
  fs::create_directories(device("2181F0EE"));
  WriteFile(device("2181F0EE") + "/.settings", "LATEST_TRANSFER=/srv/firmware/hub.bird\n");
  WriteFile(device("2181F0EE") + "/1310.bird", "not really a BIRD file");
  // Only folders named as the store names devices are devices.
  fs::create_directories(store / "updater/old-copy");
  WriteFile(store / "updater/README", "x");

  const ProcessResult r = run({"-I"});
  EXPECT_EQ(r.out, kVersion +
                       "2181F0EE: 1 build, latest transfer /srv/firmware/hub.bird\n"
                       "40F5849A: 2 builds, no transfer recorded\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  const ProcessResult hub = run({"-I", "-d", "2181F0EE"});
  EXPECT_NE(hub.out.find("Build 1310: version unknown, 22 bytes, stored "), std::string::npos) << hub.out;
  EXPECT_NE(hub.out.find("\nLATEST_TRANSFER=/srv/firmware/hub.bird\n"), std::string::npos) << hub.out;
}

TEST_F(ViewInfo, ADeviceTheStoreDoesNotHoldIsOneLineAndLeavesNoTrace) {
  const ProcessResult r = run({"-I", "-d", "0BADF00D"});
  EXPECT_EQ(r.out, kVersion + "No stored information for device [0BADF00D]\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ListDirectory(store / "updater"), std::vector<std::string>{});

  // A folder without a settings file is shown as it is, and still gets none.
  fs::create_directories(device("0BADF00D"));
  const ProcessResult bare = run({"-I", "-d", "0BADF00D"});
  EXPECT_EQ(bare.out, kVersion +
                          "Stored information for device [0BADF00D]:\n"
                          "No builds stored\n"
                          "No download or transfer recorded\n"
                          "Not seen by discovery (-D) yet\n");
  EXPECT_EQ(ListDirectory(device("0BADF00D")), std::vector<std::string>{});
}
