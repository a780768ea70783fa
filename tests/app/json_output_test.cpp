// --json: standard output carries one JSON document and nothing else, in success and in failure,
// holding what the text says; the text goes to standard error. Commands against the local update
// server, the store and files; the commands that need modules are in the fleet tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/BirdWriter.h"
#include "support/BirdMaker.h"
#include "support/ServerFixture.h"

using nlohmann::json;

namespace {

// Every run writes this line to standard error. With --json, standard output carries only the
// document.
const std::string kVersionLine = "Updater (Version: 2.12.1 Feb 11 2026)\n";

// Each test gets a fresh store folder and a local update server that SetUp starts. run sends every
// command through the real program with the store, the server and --json in front of the test's
// own arguments.
struct JsonOutput : testing::Test {
  void SetUp() override { server.Start(); }

  // The run's document: standard output must be exactly one, for python's own reader too.
  json run(std::vector<std::string> args, int expectedStatus) {
    args.insert(args.begin(), {"-i", store.path(), "-u", server.Url(), "--json"});
    // The whole result is kept in last so a test can still check the text on standard error after
    // run has returned the parsed document.
    last = RunUpdater(args);
    EXPECT_EQ(last.status, expectedStatus) << last.out << last.err;
    WriteFile(store / "out.json", last.out);
    // The output is saved to a file and given to python3's json.tool, a second reader. A nonzero
    // status means standard output was not exactly one JSON document, for example text printed
    // after it.
    const ProcessResult tool = RunProcess({"/usr/bin/python3", "-m", "json.tool", store / "out.json"});
    EXPECT_EQ(tool.status, 0) << "not one JSON document:\n" << last.out << tool.err;
    // The version line, like every text line, went to standard error.
    EXPECT_NE(last.err.find(kVersionLine), std::string::npos) << last.err;
    json document;
    // A parse error is recorded rather than thrown. The test goes on with a null document, so its
    // later checks fail with their own messages.
    try {
      document = json::parse(last.out);
    } catch (const json::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << last.out;
    }
    // The document repeats the exit status under "status". The default of -1 means a missing key
    // can never match an expected 0 or 1.
    EXPECT_EQ(document.value("status", -1), expectedStatus) << last.out;
    return document;
  }

  ServerFixture server;
  TempDir store;
  ProcessResult last;
};

}  // namespace

TEST_F(JsonOutput, BuildsOfTheServerForSeveralDevicesSayWhichWereAnswered) {
  // One device is answered and one is not, so the run exits 1. Both still get an entry, in the
  // order given, and "1234" comes back padded as "00001234".
  const json d = run({"-B", "-d", "40F5849A,1234"}, 1);
  ASSERT_EQ(d["builds"].size(), 2u) << d.dump(2);
  EXPECT_EQ(d["builds"][0]["serial"], "40F5849A");
  EXPECT_EQ(d["builds"][0]["answered"], true);
  EXPECT_EQ(d["builds"][0]["cause"], nullptr);
  EXPECT_EQ(d["builds"][0]["builds"],
            json::parse(R"([{"build":"1300","version":"2.11.0"},{"build":"1200","version":"2.10.3"}])"));
  EXPECT_EQ(d["builds"][1]["serial"], "00001234");
  EXPECT_EQ(d["builds"][1]["answered"], false);
  EXPECT_EQ(d["builds"][1]["builds"], json::array());
  EXPECT_NE(d["builds"][1]["cause"].get<std::string>().find("unknown device 00001234"), std::string::npos) << d.dump(2);
  // The same list still appears as text, on standard error.
  EXPECT_NE(last.err.find("Build List for device [40F5849A]:"), std::string::npos) << last.err;
}

TEST_F(JsonOutput, DownloadsTokensStoreAndInfo) {
  json d = run({"-G", "-d", "40F5849A", "-l", "bench A"}, 0);
  ASSERT_EQ(d["download"].size(), 1u) << d.dump(2);
  // Comparing the whole object fixes its key set. Here "build" is a number, while in build lists
  // it is a string ("1300").
  EXPECT_EQ(d["download"][0], json::parse(R"({"serial":"40F5849A","ok":true,"build":1300,"cause":null})"));

  // One download succeeds and one fails, which gives status 1. The failed entry has a null build
  // and a text cause.
  d = run({"-G", "-d", "2181F0EE,0BADF00D"}, 1);
  ASSERT_EQ(d["download"].size(), 2u) << d.dump(2);
  EXPECT_EQ(d["download"][0]["ok"], true);
  EXPECT_EQ(d["download"][0]["build"], 912);
  EXPECT_EQ(d["download"][1]["ok"], false);
  EXPECT_EQ(d["download"][1]["build"], nullptr);
  EXPECT_TRUE(d["download"][1]["cause"].is_string()) << d.dump(2);

  d = run({"-J", "-d", "40F5849A"}, 0);
  ASSERT_EQ(d["token"].size(), 1u);
  EXPECT_EQ(d["token"][0]["answered"], true);
  EXPECT_FALSE(d["token"][0]["token"].get<std::string>().empty());
  d = run({"-J", "-d", "1234"}, 1);
  ASSERT_EQ(d["token"].size(), 1u);
  EXPECT_EQ(d["token"][0]["answered"], false);
  EXPECT_TRUE(d["token"][0]["cause"].is_string()) << d.dump(2);

  d = run({"-L", "-d", "40F5849A"}, 0);
  EXPECT_EQ(d["localBuilds"][0]["builds"], json::parse(R"([{"build":"1300","version":"2.11.0"}])")) << d.dump(2);

  // -I of a serial the store does not know still exits 0. That device gets an entry with known
  // false and an empty builds array.
  d = run({"-I", "-d", "40F5849A,2181F0EE,11223344"}, 0);
  ASSERT_EQ(d["info"].size(), 3u) << d.dump(2);
  EXPECT_EQ(d["info"][0]["known"], true);
  EXPECT_EQ(d["info"][0]["builds"][0]["build"], "1300");
  EXPECT_EQ(d["info"][0]["settings"]["LATEST_DOWNLOAD"], "1300.bird");
  ASSERT_EQ(d["info"][0]["history"].size(), 1u);
  EXPECT_EQ(d["info"][0]["history"][0]["note"], "bench A");
  EXPECT_EQ(d["info"][2]["known"], false);
  EXPECT_EQ(d["info"][2]["builds"], json::array());

  d = run({"-I"}, 0);
  std::map<std::string, size_t> stored;
  // Under "store", "builds" is a count per device, not the array that -I -d gives. 11223344 has no
  // entry because nothing was ever stored for it.
  for (const json& device : d["store"]["devices"]) stored[device["serial"]] = device["builds"];
  EXPECT_EQ(stored["40F5849A"], 1u) << d.dump(2);
  EXPECT_EQ(stored["2181F0EE"], 1u) << d.dump(2);
  EXPECT_EQ(stored.count("11223344"), 0u) << d.dump(2);
}

TEST_F(JsonOutput, CheckedFilesRefusedCommandLinesAndFingerprints) {
  const std::string file = store / "fw.bird";
  ASSERT_FALSE(MakeBird(file, "info 1400 2.12.2 40F5849A Shuttle\nloader 0x10000000 code:300:1\n"
                              "firmware 0x00000000 code:3000:2\n")
                   .empty());
  // The file has one loader line and one firmware line, and -C reports one block of each, together
  // with the build, version and serial from its info line.
  json d = run({"-C", "-f", file}, 0);
  EXPECT_EQ(d["check"]["ok"], true) << d.dump(2);
  EXPECT_EQ(d["check"]["build"], 1400);
  EXPECT_EQ(d["check"]["version"], "2.12.2");
  EXPECT_EQ(d["check"]["fileSerial"], "40F5849A");
  EXPECT_EQ(d["check"]["loaderBlocks"], 1);
  EXPECT_EQ(d["check"]["firmwareBlocks"], 1);

  WriteFile(store / "broken.bird", "not a BIRD file");
  d = run({"-C", "-f", store / "broken.bird"}, 1);
  EXPECT_EQ(d["check"]["ok"], false);
  EXPECT_NE(d["check"]["cause"].get<std::string>().find("not valid"), std::string::npos) << d.dump(2);

  // A command line the parser refuses, and a command missing what it needs.
  d = run({"-B", "-d", "xyz"}, 1);
  EXPECT_TRUE(d["refused"].is_string()) << d.dump(2);
  d = run({"-G"}, 1);
  EXPECT_TRUE(d["refused"].is_string()) << d.dump(2);
  // A serial port path that does not exist gives a fingerprint entry with ok false and null words.
  d = run({"-N", "-s", store / "no-such-port"}, 1);
  EXPECT_EQ(d["fingerprint"]["ok"], false) << d.dump(2);
  EXPECT_EQ(d["fingerprint"]["words"], nullptr);
}
