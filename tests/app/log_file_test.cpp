// -k FILE of the real program: the diagnostic log appended to the file with a time stamp on
// each line instead of written to standard error, the console unchanged, and a file that cannot
// be opened (or is no file: a link, a FIFO) stopping the run before anything is done.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/ServerFixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kVersion = "Updater (Version: 2.12.1 Feb 11 2026)\n";
const std::regex kStamped("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} (.*)");

// The file's lines without their stamps; every line must have one.
std::string unstamped(const std::string& text) {
  std::istringstream lines(text);
  std::string plain;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kStamped)) {
      ADD_FAILURE() << "a line without its time stamp: [" << line << "]";
      continue;
    }
    plain += m[1].str() + "\n";
  }
  return plain;
}

}  // namespace

TEST(LogFile, TheLogGoesToTheFileStampedAndTheConsoleStaysAsItWas) {
  TempDir tmp;
  const std::string log = tmp / "updater.log";
  const std::vector<std::string> args = {"-X", "0x10001", "-d", "0x40F5849A", "-I", "-i", tmp.path()};
  const ProcessResult plain = RunUpdater(args);
  std::vector<std::string> withFile = args;
  withFile.insert(withFile.begin(), {"-k", log});
  const ProcessResult logged = RunUpdater(withFile);

  EXPECT_EQ(logged.out, plain.out);
  EXPECT_EQ(logged.status, plain.status);
  EXPECT_EQ(logged.err, "");
  // The same lines, the parameters (read before -k was known to the real reading) among them.
  std::string expected = plain.err;
  const std::string listed = "\t[-X]\n";
  expected.insert(expected.find(listed), "\t[-k]\n\t[" + log + "]\n");
  ASSERT_NE(plain.err.find("Discarding '0x' serial number prefix\n"), std::string::npos) << plain.err;
  EXPECT_EQ(unstamped(ReadFile(log)), expected);

  // Appended, not replaced.
  const std::string first = ReadFile(log);
  RunUpdater(withFile);
  const std::string both = ReadFile(log);
  EXPECT_EQ(both.substr(0, first.size()), first);
  EXPECT_EQ(unstamped(both), expected + expected);
}

TEST(LogFile, AFileThatCannotBeOpenedStopsTheRunFirst) {
  TempDir tmp;
  for (const std::string& where : {tmp / "no/such/folder/updater.log", tmp.path()}) {
    const ProcessResult r = RunUpdater({"-k", where, "-I", "-i", tmp / "data"});
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err.rfind("Could not open the log file " + where + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(tmp / "data")) << "nothing is done before the log file is open";
  }
  EXPECT_NE(RunUpdater({"-k", tmp / "no/such/folder/updater.log", "-I", "-i", tmp / "data"}).err.find(
                "No such file or directory"),
            std::string::npos);
}

// The download's worker logs the server exchange while the main thread logs its own steps:
// every line reaches the file whole and stamped.
TEST(LogFile, LinesFromTheDownloadWorkerAreStampedToo) {
  ServerFixture server;
  server.Start();
  TempDir tmp;
  const std::string log = tmp / "g.log";
  const ProcessResult r =
      RunUpdater({"-k", log, "-X", "0x10021", "-i", tmp.path(), "-u", server.Url(), "-G", "-d", "40F5849A"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  const std::string text = unstamped(ReadFile(log));
  EXPECT_NE(text.find("op=bird"), std::string::npos) << text;
  EXPECT_NE(text.find("Application parameters:[updater]"), std::string::npos) << text;
}

// -k names a file the log is appended to, nothing else: a link is not followed, and a FIFO or a
// device is refused at once (a FIFO nobody reads would hold the run for ever). A file -k makes
// is the user's alone; one that exists keeps its mode.
TEST(LogFile, OnlyARegularFileIsTakenAndANewOneIsTheUsersAlone) {
  TempDir tmp;
  const std::string secret = tmp / "secret";
  WriteFile(secret, "kept\n");
  const std::string link = tmp / "link.log";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  const std::string fifo = tmp / "fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dangling = tmp / "dangling.log";
  ASSERT_EQ(symlink((tmp / "made-through-the-link").c_str(), dangling.c_str()), 0);
  struct Case {
    std::string file;
    std::string why;
  };
  const Case cases[] = {
      {link, "it is a symbolic link, which is not followed"},
      {dangling, "it is a symbolic link, which is not followed"},
      {fifo, "it is a FIFO, not a regular file"},
      {"/dev/null", "it is a device, not a regular file"},
  };
  ProcessOptions bounded;
  bounded.timeoutMs = 15000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ProcessResult r = RunUpdater({"-k", c.file, "-X", "0x10001", "-I", "-i", tmp / "data"}, bounded);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "Could not open the log file " + c.file + ": " + c.why + "\n");
    EXPECT_FALSE(fs::exists(tmp / "data"));
  }
  EXPECT_EQ(ReadFile(secret), "kept\n");
  EXPECT_FALSE(fs::exists(tmp / "made-through-the-link"));
  EXPECT_TRUE(fs::is_fifo(fifo));

  const std::string made = tmp / "new.log";
  ASSERT_EQ(RunUpdater({"-k", made, "-X", "0x10001", "-I", "-i", tmp / "data"}).status, 0);
  EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(ReadFile(made).find("Application parameters:[updater]"), std::string::npos);
  const std::string shared = tmp / "shared.log";
  WriteFile(shared, "");
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(RunUpdater({"-k", shared, "-X", "0x10001", "-I", "-i", tmp / "data"}).status, 0);
  EXPECT_EQ(fs::status(shared).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_NE(ReadFile(shared).find("Application parameters:[updater]"), std::string::npos);
}
