// -B, -L, -J and -G of the real program against the local update server.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "sim/BirdWriter.h"
#include "support/ServerFixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kVersion = "Updater (Version: 2.12.1 Feb 11 2026)\n";

// The local server starts before each test. run prepends "-i" with a fresh store and "-u" with the
// server's URL. Tests that edit server.catalogue call server.Start() again before they run the
// program.
struct CliServer : testing::Test {
  void SetUp() override { server.Start(); }
  ProcessResult run(std::vector<std::string> args, const ProcessOptions& options = {}) {
    args.insert(args.begin(), {"-i", store.path(), "-u", server.Url()});
    return RunUpdater(args, options);
  }
  ServerFixture server;
  TempDir store;
};

}  // namespace

// Builds come newest first. Each column is padded to 15 characters and the columns are split by a
// tab; for example, "1300" gets 11 spaces.
TEST_F(CliServer, ListBuildsFromTheServer) {
  const ProcessResult r = run({"-B", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion +
                       "Build List for device [40F5849A]:\n\n"
                       "Build          \tVersion        \n"
                       "1300           \t2.11.0         \n"
                       "1200           \t2.10.3         \n");
  EXPECT_EQ(r.err, "");
  // The server did not say "ok": no list at all, which a script must be able to tell from an
  // empty one.
  const ProcessResult unknown = run({"-B", "-d", "1234"});
  EXPECT_EQ(unknown.status, 1);
  // The serial is shown as eight hex digits, 1234 becoming 00001234, in both streams.
  EXPECT_EQ(unknown.out, kVersion + "No builds found for device [00001234]\n");
  EXPECT_EQ(unknown.err,
            "Failed to retrieve builds for 00001234\nCause: the server answered \"error: unknown device 00001234\" "
            "instead of \"ok\"\n");
}

TEST_F(CliServer, GetBuildThenListLocal) {
  // With no -b, -G takes the latest build, 1300, and validates it with the server before storing
  // it as updater/SERIAL/1300.bird.
  const ProcessResult got = run({"-G", "-d", "40F5849A"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kVersion +
                         "Retrieving firmware for device with serial number 40F5849A\n"
                         "No build specified\n"
                         "Using Latest build\n"
                         "Retrieving build 1300\n"
                         "Validating build 1300 with server\n"
                         "Build 1300 is valid\n");
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(fs::exists(store / "updater/40F5849A/1300.bird"));

  const ProcessResult specific = run({"-G", "-d", "40F5849A", "-b", "1200"});
  EXPECT_EQ(specific.status, 0);
  EXPECT_NE(specific.out.find("Retrieving firmware build 1200\n"), std::string::npos);

  // A stray file in the device's folder is listed too, with an empty version column.
  WriteFile(store / "updater/40F5849A/notes.txt", "x");
  const ProcessResult local = run({"-L", "-d", "40F5849A"});
  EXPECT_EQ(local.status, 0);
  EXPECT_EQ(local.out, kVersion +
                           "Build List for device [40F5849A]:\n\n"
                           "Build          \tVersion        \n"
                           "1300           \t2.11.0         \n"
                           "1200           \t2.10.3         \n"
                           "notes.txt      \t               \n");

  // The first four requests, in order, are the greeting, the device query, the build list and the
  // download. Query keys come in alphabetical order, and each pair ends with "&", the last one
  // included. The fw value is the firmware tag the catalogue holds for the device.
  const std::vector<std::string> expected = {
      "/cgi/u?op=hi&rv=2&",
      "/cgi/u?op=qu&sn=40F5849A&",
      "/cgi/u?op=builds&sn=40F5849A&",
      "/cgi/u?bld=1300&fw=shuttle&no_cal=false&op=bird&sn=40F5849A&",
  };
  const auto requests = server.Requests();
  // Any later requests are allowed; only the first four are compared.
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 4), expected);
}

TEST_F(CliServer, GetBuildFailures) {
  // A build the server does not list is refused, and the cause follows on a second line.
  const ProcessResult bad = run({"-G", "-d", "40F5849A", "-b", "1250"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "No valid build 1250\nCause: the server does not list build 1250 for 40F5849A\n");

  // A loopback port with nothing listening makes the connection fail; the cause line carries the
  // connect error's text.
  const std::string down = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/cgi/u";
  const ProcessResult nowhere = RunUpdater({"-i", store.path(), "-u", down, "-G", "-d", "40F5849A"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "Server request failed for " + down + "\nCause: Couldn't connect to server\n");

  // A write that cannot finish records nothing and fails.
  ProcessOptions limited;
  // A 4096-byte file-size limit on the process makes the build's write fail partway. The run must
  // then leave neither 1300.bird nor a LATEST_DOWNLOAD entry in .settings.
  limited.fileSizeLimit = 4096;
  const ProcessResult full = run({"-G", "-d", "40F5849A"}, limited);
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "Failed to write file with 6\n");
  EXPECT_FALSE(fs::exists(store / "updater/40F5849A/1300.bird"));
  EXPECT_EQ(ReadFile(store / "updater/40F5849A/.settings").find("LATEST_DOWNLOAD"), std::string::npos);
}

// Every case ends with status 1 and nothing stored. An unlisted build fetched with -OVERRIDE skips
// validation and then fails at download. An empty reply and an HTTP 500 fail to retrieve. A broken
// payload fails to decode.
TEST_F(CliServer, DownloadsTheServerSpoils) {
  struct { const char* build; updatesim::Fault fault; bool override; std::string err; } cases[] = {
      {"1250", updatesim::Fault::None, true,
       "Download failed\nCause: the server answered \"error: no such build\" instead of \"ok\"\n"
       "Failed to retrieve a valid BIRD file\n"},
      {"", updatesim::Fault::EmptyPayload, false, "Failed to retrieve a valid BIRD file\n"},
      {"", updatesim::Fault::BrokenPayload, false, "Failed to decode the BIRD file sent by the server\n"},
      {"", updatesim::Fault::Status500, false,
       "Download failed\nCause: HTTP 500 Internal Server Error\nFailed to retrieve a valid BIRD file\n"},
  };
  for (const auto& c : cases) {
    server.server->SetFault("bird", c.fault);
    std::vector<std::string> args = {"-G", "-d", "40F5849A"};
    // An empty build string means no -b, so the latest build is asked for.
    if (*c.build != '\0') args.insert(args.end(), {"-b", c.build});
    if (c.override) args.push_back("-OVERRIDE");
    const ProcessResult r = run(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    if (c.override) {
      EXPECT_NE(r.out.find("Override specified, skipping validation of build 1250\n"), std::string::npos);
    }
    // Only 1300.bird is checked, because it is the file the cases without -b would have stored.
    EXPECT_FALSE(fs::exists(store / "updater/40F5849A/1300.bird"));
  }
}

// The token is printed with its control byte replaced by "?" and the rest unchanged.
TEST_F(CliServer, FeatureToken) {
  server.catalogue.devices[kShuttle].token = "eyJh.eyJz.c2ln\x1b[31m";
  server.Start();
  const ProcessResult r = run({"-J", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion + "eyJh.eyJz.c2ln?[31m\n");
}

// The first download is kept byte for byte, and the folder gains no other file, when the next
// download is not a BIRD file.
TEST_F(CliServer, ADownloadThatIsNotABirdFileLeavesTheStoredBuildAlone) {
  ASSERT_EQ(run({"-G", "-d", "40F5849A"}).status, 0);
  const std::string stored = ReadFile(store / "updater/40F5849A/1300.bird");
  const std::string settings = ReadFile(store / "updater/40F5849A/.settings");

  server.server->SetFault("bird", updatesim::Fault::NotBird);
  const ProcessResult r = run({"-G", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to decode the BIRD file sent by the server: it is not a BIRD file\n");
  EXPECT_EQ(ReadFile(store / "updater/40F5849A/1300.bird"), stored);
  EXPECT_EQ(ReadFile(store / "updater/40F5849A/.settings"), settings);
  EXPECT_EQ(ListDirectory(store / "updater/40F5849A"), (std::vector<std::string>{".settings", "1300.bird"}));
}

// A reply that announces more than the download cap (256 MiB) is refused before its body is
// read: the run ends soon, small, with an error line, and the stored build stays as it was.
TEST_F(CliServer, ADownloadAnnouncedLargerThanTheCapIsRefusedBeforeItsBody) {
  ASSERT_EQ(run({"-G", "-d", "40F5849A"}).status, 0);
  const std::string stored = ReadFile(store / "updater/40F5849A/1300.bird");
  const std::string settings = ReadFile(store / "updater/40F5849A/.settings");

  server.server->SetFault("bird", updatesim::Fault::Huge);
  const ProcessResult r = run({"-G", "-d", "40F5849A"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Download failed\nCause: Response body larger than 268435456 bytes\nFailed to retrieve a valid BIRD file\n");
  // The connection took no more than the sockets hold: nobody read the body. (Time and memory
  // of the refusal are download_bench's to report.)
  EXPECT_LT(server.server->HugeBytesSent(), size_t{32} << 20);
  EXPECT_EQ(ReadFile(store / "updater/40F5849A/1300.bird"), stored);
  EXPECT_EQ(ReadFile(store / "updater/40F5849A/.settings"), settings);
  EXPECT_EQ(ListDirectory(store / "updater/40F5849A"), (std::vector<std::string>{".settings", "1300.bird"}));
}

// A file with the BIRD signature whose compressed image is cut short is no build either.
TEST_F(CliServer, ADownloadWhoseImageDoesNotUnpackLeavesTheStoredBuildAlone) {
  ASSERT_EQ(run({"-G", "-d", "40F5849A"}).status, 0);
  const std::string stored = ReadFile(store / "updater/40F5849A/1300.bird");
  const std::string settings = ReadFile(store / "updater/40F5849A/.settings");

  // The broken file goes into the server's file folder and replaces build 1300's file in the
  // catalogue; Start then serves the edited catalogue.
  const std::string broken = server.files / "broken-1300.bird";
  birdsim::BirdImage()
      .Info(1300, "2.11.0", 0x40F5849A, "Shuttle")
      .Firmware(0, birdsim::CodeLikeBytes(4096, 7))
      .WriteTo(broken, birdsim::Breakage::TruncatedStream);
  server.catalogue.devices[kShuttle].builds[1300].file = broken;
  server.Start();
  const ProcessResult r = run({"-G", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 1);
  // The download path reports only the reason, without the zlib detail that the -C check prints
  // for the same breakage.
  EXPECT_EQ(r.err, "Failed to decode the BIRD file sent by the server: its firmware image does not unpack\n");
  EXPECT_EQ(ReadFile(store / "updater/40F5849A/1300.bird"), stored);
  EXPECT_EQ(ReadFile(store / "updater/40F5849A/.settings"), settings);
  EXPECT_EQ(ListDirectory(store / "updater/40F5849A"), (std::vector<std::string>{".settings", "1300.bird"}));
}

TEST_F(CliServer, DownloadsGoIntoTheDevicesOwnFolder) {
  // A look-alike folder beside the device's, and a storage folder whose own path holds the
  // other demo device's serial number.
  TempDir lab;
  // The store root's own name holds 2181F0EE. Downloads must land in updater/SERIAL exactly, and
  // the look-alike folder must stay empty.
  const std::string root = lab / "bench-2181F0EE";
  fs::create_directories(root + "/updater/copy_of_40F5849A");
  const auto get = [&](const char* serial) {
    return RunUpdater({"-i", root, "-u", server.Url(), "-G", "-d", serial});
  };
  ASSERT_EQ(get("40F5849A").status, 0);
  ASSERT_EQ(get("2181F0EE").status, 0);
  EXPECT_EQ(ListDirectory(root + "/updater/40F5849A"), (std::vector<std::string>{".settings", "1300.bird"}));
  // 912 is the latest build the catalogue has for 2181F0EE, as 1300 is for 40F5849A.
  EXPECT_EQ(ListDirectory(root + "/updater/2181F0EE"), (std::vector<std::string>{".settings", "912.bird"}));
  EXPECT_TRUE(ListDirectory(root + "/updater/copy_of_40F5849A").empty());
}

TEST_F(CliServer, ListingLocalBuildsSkipsWhatIsNoFile) {
  ASSERT_EQ(run({"-G", "-d", "40F5849A"}).status, 0);
  // A FIFO named like a build: opening it for reading would block without a writer, so the listing
  // must pass over it. timedOut shows whether it did.
  ASSERT_EQ(mkfifo((store / "updater/40F5849A/1400.bird").c_str(), 0600), 0);
  const ProcessResult local = run({"-L", "-d", "40F5849A"});
  EXPECT_FALSE(local.timedOut);
  EXPECT_EQ(local.status, 0);
  EXPECT_EQ(local.out, kVersion +
                           "Build List for device [40F5849A]:\n\n"
                           "Build          \tVersion        \n"
                           "1300           \t2.11.0         \n");
}

// Build 0 becomes the latest and serves 1300's file. The run must refuse it, neither storing
// 0.bird nor recording a latest download.
TEST_F(CliServer, BuildZeroIsNeverStored) {
  auto& device = server.catalogue.devices[kShuttle];
  device.builds[0] = device.builds[1300];
  device.latest = 0;
  server.Start();
  const ProcessResult r = run({"-G", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "The server names no valid build for the device (build 0)\n");
  EXPECT_FALSE(fs::exists(store / "updater/40F5849A/0.bird"));
  EXPECT_EQ(ReadFile(store / "updater/40F5849A/.settings").find("LATEST_DOWNLOAD"), std::string::npos);
}

TEST_F(CliServer, RepliesMayBeginWithAnEmptyLine) {
  // Every operation of the run gets a blank first line in its reply, and the download must still
  // succeed.
  for (const char* op : {"hi", "qu", "builds", "bird"}) server.server->SetFault(op, updatesim::Fault::LeadingBlank);
  const ProcessResult r = run({"-G", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(store / "updater/40F5849A/1300.bird"));
}

// A fingerprint that fails (nothing answers on the port) does not stop the run: the download
// after it goes ahead, and the run's status is the download's.
TEST_F(CliServer, AFailedFingerprintThenASuccessfulDownloadExitsZero) {
  int master = -1, slave = -1;
  char port[256];
  // The pseudo-terminal's name serves as a port that exists but never answers. The 60-second limit
  // leaves the fingerprint time to give up before the download runs.
  ASSERT_EQ(openpty(&master, &slave, port, nullptr, nullptr), 0);
  ProcessOptions options;
  options.timeoutMs = 60000;
  const ProcessResult r = run({"-N", "-s", port, "-G", "-d", "40F5849A"}, options);
  close(master);
  close(slave);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Got no response from chip\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[ "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Retrieving build 1300\nValidating build 1300 with server\nBuild 1300 is valid\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(store / "updater/40F5849A/1300.bird"));
}

// Ctrl+C or SIGTERM while a build downloads ends the run at once: the stored build, its record
// and the device's folder stay exactly as they were, with no temporary file left behind.
TEST_F(CliServer, AnInterruptedDownloadLeavesTheStoreAsItWas) {
  // Build 1200 is stored first, so there is a folder and a record to compare against. The stalled
  // 1300 download must change neither.
  ASSERT_EQ(run({"-G", "-d", "40F5849A", "-b", "1200"}).status, 0);
  const std::string settings = ReadFile(store / "updater/40F5849A/.settings");
  const std::vector<std::string> before = ListDirectory(store / "updater/40F5849A");
  server.server->SetFault("bird", updatesim::Fault::Stall);
  for (const int signal : {SIGINT, SIGTERM}) {
    ProcessOptions options;
    // The signal is sent once, after validation has printed and while the stalled download runs.
    // sent stays false if kill failed, so a later chunk of output tries again.
    options.onOutput = [signal, sent = false](pid_t pid, const std::string& out, const std::string&) mutable {
      if (!sent && out.find("Build 1300 is valid\n") != std::string::npos) sent = kill(pid, signal) == 0;
    };
    const ProcessResult r = run({"-G", "-d", "40F5849A"}, options);
    // The exit status must be 128 plus the signal number: 130 for SIGINT and 143 for SIGTERM.
    EXPECT_EQ(r.status, 128 + signal) << r.out << r.err;
    EXPECT_EQ(ListDirectory(store / "updater/40F5849A"), before);
    EXPECT_EQ(ReadFile(store / "updater/40F5849A/.settings"), settings);
  }
}

// A firmware tag from the server that would add keys to the query, or end it, goes back
// percent-encoded: the strict stand-in takes the download, and the stored build is the one asked.
TEST_F(CliServer, AFirmwareTagThatNeedsEncodingGoesOutEncoded) {
  server.catalogue.devices[kShuttle].firmware = "&op=x&bld=9#frag";
  server.Start();
  const ProcessResult r = run({"-G", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The stored file equals the catalogue's file for 1300, so the tag's contents did not change
  // which build was fetched.
  EXPECT_EQ(ReadFile(store / "updater/40F5849A/1300.bird"),
            ReadFile(server.catalogue.devices[kShuttle].builds[1300].file));
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The expected request carries "&" as %26, "=" as %3D and "#" as %23, and the server must count
  // no malformed request.
  EXPECT_EQ(requests.back(), "/cgi/u?bld=1300&fw=%26op%3Dx%26bld%3D9%23frag&no_cal=false&op=bird&sn=40F5849A&");
  EXPECT_EQ(server.server->MalformedRequests(), 0u);
}
