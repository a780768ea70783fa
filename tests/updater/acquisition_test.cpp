// The download and build-list operations of the Updater against the local update server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "sim/BirdWriter.h"
#include "support/CaptureDisplay.h"
#include "support/LogCapture.h"
#include "support/ServerFixture.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"

namespace fs = std::filesystem;
using updatesim::Fault;

namespace {

// Each test gets its own fixture: a running local update server, an empty temporary store
// directory and a display that records info lines, errors and spinner events. make() wires an
// Updater to all three, so a test can check both what was shown and what was left on disk.
struct Acquisition : testing::Test {
  void SetUp() override { server.Start(); }
  Updater make() { return Updater(server.Url().c_str(), store.path().c_str(), display); }
  // The directory the tests expect the Updater to use for kShuttle, named by the serial number in
  // hex. settings() opens its .settings file anew on each call, so it always reads what is on disk
  // at that moment.
  std::string device_dir() const { return store / "40F5849A"; }
  KeyValueStore settings() const { return KeyValueStore((device_dir() + "/.settings").c_str()); }

  ServerFixture server;
  TempDir store;
  CaptureDisplay display;
};

}  // namespace

TEST_F(Acquisition, LatestBuildIsValidatedDownloadedAndRecorded) {
  Updater updater = make();
  // An empty build string with no override takes the newest build the server lists (1300 of 1200
  // and 1300). It is validated, downloaded byte for byte and recorded as LATEST_DOWNLOAD.
  EXPECT_EQ(updater.Download_Firmware(kShuttle, "", false, false), 1300u);
  EXPECT_EQ(display.info, (std::vector<std::string>{"Retrieving build 1300", "Validating build 1300 with server",
                                                    "Build 1300 is valid"}));
  EXPECT_TRUE(display.errors.empty());
  EXPECT_EQ(display.events.front(), "spinner:Downloading");
  EXPECT_EQ(display.events.back(), "spinner:off");
  EXPECT_EQ(ReadFile(device_dir() + "/1300.bird"), ReadFile(server.catalogue.devices[kShuttle].builds[1300].file));
  KeyValueStore s = settings();
  EXPECT_EQ(s.GetString("LATEST_DOWNLOAD"), "1300.bird");
  // Only the length of the date is checked, since its value depends on the clock.
  EXPECT_EQ(s.GetString("LAST_DOWNLOAD_DATE").size(), 24u);
}

TEST_F(Acquisition, RequestedBuildsAndTheirChecks) {
  Updater updater = make();
  // Only the leading digits of "12abc" are used. A string with no leading digit, like "abc", is
  // refused with its own message, and serial number zero is refused too.
  EXPECT_EQ(updater.Download_Firmware(kShuttle, "12abc", false, false), 0u);  // asks for build 12
  EXPECT_EQ(display.errors,
            (std::vector<std::string>{"No valid build 12", "Cause: the server does not list build 12 for 40F5849A"}));
  display.errors.clear();
  EXPECT_EQ(updater.Download_Firmware(kShuttle, "abc", false, false), 0u);
  EXPECT_EQ(display.errors, (std::vector<std::string>{"Build number 'abc' must be an number"}));
  display.errors.clear();
  EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
  EXPECT_EQ(display.errors, (std::vector<std::string>{"Serial Number must be non-zero"}));

  // Counts the requests with op=builds in the server's log. The override cases use it to show that
  // no build list was asked for.
  auto list_requests = [&] {
    const auto all = server.Requests();
    return std::count_if(all.begin(), all.end(), [](const std::string& r) { return r.find("op=builds") != r.npos; });
  };
  const auto lists_before = list_requests();

  // With the override the build is fetched without asking for the list; the server refuses it.
  display.info.clear();
  display.errors.clear();
  // With the override, 1250 is fetched directly; the server refuses it, so 0 is returned and three
  // error lines follow. info[1] is used because the first info line announces the retrieval.
  EXPECT_EQ(updater.Download_Firmware(kShuttle, "1250", true, false), 0u);
  EXPECT_EQ(display.info[1], "Override specified, skipping validation of build 1250");
  EXPECT_EQ(display.errors,
            (std::vector<std::string>{"Download failed", "Cause: the server answered \"error: no such build\" instead of \"ok\"",
                                      "Failed to retrieve a valid BIRD file"}));
  EXPECT_EQ(updater.Download_Firmware(kShuttle, "1200", true, false), 1200u);
  EXPECT_TRUE(fs::exists(device_dir() + "/1200.bird"));
  EXPECT_EQ(list_requests(), lists_before);
}

TEST_F(Acquisition, BadPayloadsRecordNothing) {
  // Each fault applies only to the "bird" request. A non-"ok" answer is reported with its cause,
  // and a body that cannot be decoded gives one decode error.
  struct { Fault fault; std::vector<std::string> errors; } cases[] = {
      {Fault::EmptyPayload, {"Failed to retrieve a valid BIRD file"}},
      {Fault::MissingLines, {"Failed to retrieve a valid BIRD file"}},
      {Fault::NotOk,
       {"Download failed", "Cause: the server answered \"error: refused\" instead of \"ok\"",
        "Failed to retrieve a valid BIRD file"}},
      {Fault::BrokenPayload, {"Failed to decode the BIRD file sent by the server"}},
  };
  for (const auto& c : cases) {
    server.server->SetFault("bird", c.fault);
    display.errors.clear();
    // A new Updater for each case. After every failure there is no 1300.bird and no
    // LATEST_DOWNLOAD entry: a failed download records nothing.
    Updater updater = make();
    EXPECT_EQ(updater.Download_Firmware(kShuttle, "", false, false), 0u);
    EXPECT_EQ(display.errors, c.errors);
    EXPECT_FALSE(fs::exists(device_dir() + "/1300.bird"));
    EXPECT_EQ(settings().Entries().count("LATEST_DOWNLOAD"), 0u);
  }
}

TEST_F(Acquisition, ServerDownOrStalled) {
  // Nothing listens on this port, so each of the three calls fails to connect and adds two error
  // lines, hence the expected list is built three times over. answered is set to true first to
  // show that the call clears it.
  const std::string down = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/cgi/u";
  Updater nowhere(down.c_str(), store.path().c_str(), display);
  EXPECT_EQ(nowhere.Download_Firmware(kShuttle, "", false, false), 0u);
  bool answered = true;
  EXPECT_TRUE(nowhere.Get_BuildList(kShuttle, &answered).empty());
  EXPECT_FALSE(answered);
  answered = true;
  EXPECT_EQ(nowhere.Get_JWT(kShuttle, &answered), "");
  EXPECT_FALSE(answered);
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {"Server request failed for " + down, "Cause: Couldn't connect to server"});
  EXPECT_EQ(display.errors, expected);

  // A server that accepts the download and never answers is given up within the time-outs.
  ShortLimits limits;
  // ShortLimits shortens the transfer limits for the rest of the test, so a stalled body is
  // abandoned once it stays under 1024 bytes a second for 1 s, well inside 15 s. At least five
  // spinner events show the spinner kept being shown while waiting.
  server.server->SetFault("bird", Fault::Stall);
  display.errors.clear();
  Updater updater = make();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(updater.Download_Firmware(kShuttle, "", false, false), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(display.errors,
            (std::vector<std::string>{"Download failed", "Cause: the download stayed below 1024 bytes a second for 1 s",
                                      "Failed to retrieve a valid BIRD file"}));
  EXPECT_GE(std::count(display.events.begin(), display.events.end(), "spinner:Downloading"), 5);
}

TEST_F(Acquisition, StoreThatCannotBeMade) {
  // A plain file where the store directory should go, so the store cannot be made; the exception's
  // text is passed on to the display.
  WriteFile(store / "blocked", "");
  Updater updater(server.Url().c_str(), (store / "blocked").c_str(), display);
  EXPECT_EQ(updater.Download_Firmware(kShuttle, "", false, false), 0u);
  EXPECT_EQ(display.errors, (std::vector<std::string>{"Failed to Create UpdaterStore in: Download_Firmware - "
                                                      "Exception: UpdaterStore: " + (store / "blocked") +
                                                      " exists and is a file"}));
}

TEST_F(Acquisition, BuildListsAndToken) {
  Updater updater = make();
  // A build list maps build numbers to version strings.
  EXPECT_EQ(updater.Get_BuildList(kShuttle), (BuildMap{{"1200", "2.10.3"}, {"1300", "2.11.0"}}));
  bool answered = false;
  EXPECT_EQ(updater.Get_BuildList(kShuttle, &answered).size(), 2u);
  EXPECT_TRUE(answered);
  // An unknown device gets an answer other than "ok", so answered is false and the list is empty.
  EXPECT_EQ(updater.Get_BuildList(0x12345678, &answered), BuildMap{});
  EXPECT_FALSE(answered) << "an answer other than \"ok\" is no list";
  EXPECT_EQ(display.errors,
            (std::vector<std::string>{"Failed to retrieve builds for 12345678",
                                      "Cause: the server answered \"error: unknown device 12345678\" instead of \"ok\""}));
  EXPECT_EQ(updater.Get_JWT(kShuttle), server.catalogue.devices[kShuttle].token);
  display.errors.clear();
  EXPECT_EQ(updater.Get_JWT(0x12345678), "");
  EXPECT_EQ(display.errors[0], "Failed to retrieve jwt for 12345678");
  ASSERT_EQ(display.errors.size(), 2u);
  EXPECT_EQ(display.errors[1].rfind("Cause: ", 0), 0u) << display.errors[1];

  // An empty store is still an answer, unlike an unreachable server.
  EXPECT_TRUE(updater.Get_BuildListLocal(kShuttle, &answered).empty());
  EXPECT_TRUE(answered) << "a store with nothing for the device is an answer";
  ASSERT_EQ(updater.Download_Firmware(kShuttle, "1200", false, false), 1200u);
  WriteFile(device_dir() + "/notes.txt", "x");
  WriteFile(device_dir() + "/999.bird", "not a bird");
  // The local list has one entry for each visible file in the device directory. A readable .bird
  // file gives its build number and version. An unreadable one ("999") and a file of another kind
  // ("notes.txt", kept under its full name) have an empty version. The .settings file written by
  // the download is not listed.
  EXPECT_EQ(updater.Get_BuildListLocal(kShuttle), (BuildMap{{"1200", "2.10.3"}, {"notes.txt", ""}, {"999", ""}}));
}

TEST_F(Acquisition, LoadBird) {
  Updater updater = make();
  try {
    // Without the fetch flag and with nothing stored, loading throws. The info line naming the
    // purpose and build is still written first.
    updater.load_bird("Updating", "", kShuttle, 1300, false);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error reading birdfile");
  }
  EXPECT_EQ(display.info.back(), "Updating firmware with build: 1300");
  // With the last argument true the build is downloaded first. The next call then loads it from
  // the store without downloading.
  BirdFile fetched = updater.load_bird("Recovering", "", kShuttle, 1300, true);
  EXPECT_EQ(fetched.GetBuild(), 1300u);
  EXPECT_NE(std::find(display.info.begin(), display.info.end(), "Downloading firmware build 1300"), display.info.end());
  BirdFile stored = updater.load_bird("Updating", "", kShuttle, 1300, false);
  EXPECT_EQ(stored.GetVersion(), "2.11.0");
  const std::string path = server.catalogue.devices[kShuttle].builds[1200].file;
  // A given path is loaded instead of a stored build, and build 0 is then ignored.
  BirdFile named = updater.load_bird("Updating", path, kShuttle, 0, false);
  EXPECT_EQ(named.GetBuild(), 1200u);
  EXPECT_EQ(display.info.back(), "Updating from Birdfile: " + path);
}

// The body goes into a hidden file as it arrives; whatever goes wrong, and wherever, the stored
// build stays as it was and no hidden file is left beside it.
TEST_F(Acquisition, EveryFailedDownloadLeavesTheStoredBuildAndNoHiddenFile) {
  Updater updater = make();
  // A stored build is needed first, so each failure can be shown to leave it untouched.
  ASSERT_EQ(updater.Download_Firmware(kShuttle, "", false, false), 1300u);
  const std::string stored = ReadFile(device_dir() + "/1300.bird");
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(device_dir())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  // A nonzero cap limits the response body to that many bytes, so even a faultless 1300 download
  // fails as too large.
  struct { Fault fault; size_t cap; std::vector<std::string> errors; } cases[] = {
      {Fault::BrokenPayload, 0, {"Failed to decode the BIRD file sent by the server"}},
      {Fault::NotBird, 0, {"Failed to decode the BIRD file sent by the server: it is not a BIRD file"}},
      {Fault::EmptyPayload, 0, {"Failed to retrieve a valid BIRD file"}},
      {Fault::MissingLines, 0, {"Failed to retrieve a valid BIRD file"}},
      {Fault::Status500, 0, {"Download failed", "Cause: HTTP 500 Internal Server Error", "Failed to retrieve a valid BIRD file"}},
      {Fault::None, 1000,
       {"Download failed", "Cause: Response body larger than 1000 bytes", "Failed to retrieve a valid BIRD file"}},
  };
  for (const auto& c : cases) {
    server.server->SetFault("bird", c.fault);
    // The optional scopes the limits to this one iteration; they are lifted when it goes out of
    // scope at the end of the loop body.
    std::optional<ShortLimits> limits;
    if (c.cap != 0) limits.emplace(c.cap);
    display.errors.clear();
    EXPECT_EQ(updater.Download_Firmware(kShuttle, "", false, false), 0u);
    EXPECT_EQ(display.errors, c.errors);
    // The whole directory listing is compared, so a hidden partial file left behind would show up
    // here.
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(ReadFile(device_dir() + "/1300.bird"), stored);
  }
}
