#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "support/Process.h"
#include "updater/KeyValueStore.h"

namespace {

// ctime text: "Thu Dec 10 09:05:03 2026"
const std::regex kStamp(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})");

// The file as written, without the two time stamp lines.
std::string without_stamps(const std::string& text) {
  return std::regex_replace(text, std::regex("(CREATED|UPDATED)_TIME=[^\n]*\n"), "");
}

}  // namespace

TEST(KeyValueStore, ParsesTheFileSyntax) {
  TempDir tmp;
  const std::string long_line(3000, 'L');
  WriteFile(tmp / "s",
            "  NAME =  some text  \n"
            "A=B=C\n"
            "#comment=1\n"
            " #spaced=2\n"
            "A2=\n"
            "X=\r\n"
            "DUP=first\n"
            "noequals\n"
            " = empty key\n"
            "Q=1\n" +
                long_line + "=as long as it is\n"
                "DUP=second\n"
                "AFTER=long line\n"
                "Z=");  // two characters, no newline: ignored
  KeyValueStore s((tmp / "s").c_str());
  const std::map<std::string, std::string> expected = {
      {"NAME", "some text"}, {"A", "B=C"}, {"#spaced", "2"}, {"A2", ""}, {"X", ""},
      {"DUP", "second"},     {"Q", "1"},   {"AFTER", "long line"},
      {long_line, "as long as it is"},
  };
  EXPECT_EQ(s.Entries(), expected);
  EXPECT_FALSE(s.IsModified());
  EXPECT_EQ(s.Path(), tmp / "s");
}

TEST(KeyValueStore, MissingFileIsCreatedWithTimeStamps) {
  TempDir tmp;
  KeyValueStore s((tmp / ".settings").c_str());
  EXPECT_FALSE(s.IsModified());
  const std::string text = ReadFile(tmp / ".settings");
  const std::regex file("CREATED_TIME=(.{24})\nUPDATED_TIME=(.{24})\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, file)) << text;
  EXPECT_TRUE(std::regex_match(m[1].str(), kStamp)) << m[1];
  EXPECT_EQ(s.GetString("CREATED_TIME"), m[1].str());
}

TEST(KeyValueStore, SavesSortedEntriesAndEmptyValues) {
  TempDir tmp;
  KeyValueStore s;
  s.Add("b", 1);
  s.Add("B", "two words");
  s.Add("a", 2.5);
  s.AddHex("h", 255);
  EXPECT_EQ(s.GetInt("missing", 42), 42);  // leaves "missing=" behind
  s.Save((tmp / "out").c_str());
  EXPECT_FALSE(s.IsModified());
  EXPECT_EQ(without_stamps(ReadFile(tmp / "out")), "B=two words\na=2.500000\nb=1\nh=0x000000FF\nmissing=\n");

  KeyValueStore back((tmp / "out").c_str());
  EXPECT_EQ(back.GetHex("h", 0), 255u);
  EXPECT_DOUBLE_EQ(back.GetDouble("a", 0), 2.5);
  EXPECT_EQ(back.GetInt("b", 0), 1);
  EXPECT_EQ(back.GetInt("missing", 7), 7);
}

TEST(KeyValueStore, TypedLookups) {
  KeyValueStore s;
  s.Add("empty", "");
  s.Add("word", "true");
  s.Add("num", "12abc");
  s.Add("hex", "0xff");
  EXPECT_EQ(s.GetString("empty", "dflt"), "");
  EXPECT_EQ(s.GetString("absent", "dflt"), "dflt");
  EXPECT_EQ(s.GetString("absent", nullptr), "");
  EXPECT_EQ(s["absent"], nullptr);
  EXPECT_STREQ(s["word"], "true");
  EXPECT_FALSE(s.GetBOOL("word", true));  // words read as 0
  EXPECT_TRUE(s.GetBOOL("absent2", true));
  EXPECT_EQ(s.GetInt("num", 0), 12);
  EXPECT_EQ(s.GetHex("hex", 0), 0xFFu);
  EXPECT_EQ(s.GetInt("empty", 9), 9);
  // GetString and operator[] never create entries; the typed getters do.
  EXPECT_EQ(s.Entries().count("absent"), 0u);
  EXPECT_EQ(s.Entries().count("absent2"), 1u);
}

TEST(KeyValueStore, ModifiedOnlyByRealChanges) {
  TempDir tmp;
  KeyValueStore s((tmp / "s").c_str());
  const std::string updated = s.GetString("UPDATED_TIME");
  s.Add("K", "v");
  EXPECT_TRUE(s.IsModified());
  s.Save();
  EXPECT_FALSE(s.IsModified());
  s.Add("K", "v");
  EXPECT_FALSE(s.IsModified());
  s.GetInt("created-quietly", 0);
  EXPECT_FALSE(s.IsModified());

  KeyValueStore other;
  s.Add(other);
  EXPECT_FALSE(s.IsModified());
  other.Add("K", "v");
  s.Add(other);
  EXPECT_TRUE(s.IsModified());  // set even though the value was equal

  KeyValueStore copy = s;
  EXPECT_EQ(copy.Entries(), s.Entries());
  EXPECT_EQ(copy.Path(), s.Path());
  EXPECT_TRUE(copy.IsModified());
  EXPECT_TRUE(s.Clear());
  EXPECT_TRUE(s.Entries().empty());
  EXPECT_EQ(copy.Entries().count("K"), 1u);
}

TEST(KeyValueStore, LoadKeepsEarlierEntries) {
  TempDir tmp;
  WriteFile(tmp / "s", "FROM_FILE=1\n");
  KeyValueStore s;
  s.Add("BEFORE", "x");
  s.Load((tmp / "s").c_str());
  EXPECT_EQ(s.GetString("BEFORE"), "x");
  EXPECT_EQ(s.GetString("FROM_FILE"), "1");
  EXPECT_FALSE(s.IsModified());
}

TEST(KeyValueStore, SaveWithoutAPathUsesTheDefaultName) {
  TempDir tmp;
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  {
    KeyValueStore s;
    s.Add("K", "v");
    s.Save();
    EXPECT_EQ(s.Path(), ".settings");
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(without_stamps(ReadFile(tmp / ".settings")), "K=v\n");
}

TEST(KeyValueStore, FailedSaveKeepsTheOldFileAndTheChanges) {
  TempDir tmp;
  KeyValueStore s;
  s.Add("K", "v");
  s.Save((tmp / "no-such-dir/s").c_str());
  EXPECT_TRUE(s.IsModified());
  EXPECT_TRUE(ListDirectory(tmp.path()).empty());

  // A directory standing where the file should be is never replaced.
  std::filesystem::create_directory(tmp / "dir");
  WriteFile(tmp / "dir/keep", "x");
  KeyValueStore blocked((tmp / "dir").c_str());
  blocked.Add("K", "v");
  blocked.Save();
  EXPECT_TRUE(blocked.IsModified());
  EXPECT_EQ(ReadFile(tmp / "dir/keep"), "x");
  EXPECT_EQ(ListDirectory(tmp.path()), (std::vector<std::string>{"dir"}));
}

TEST(KeyValueStore, SaveThatCannotFinishKeepsTheOldFile) {
  TempDir tmp;
  const std::string file = tmp / ".settings";
  WriteFile(file, "LATEST_DOWNLOAD=1200.bird\n");
  const int status = RunInChild([&] {
    KeyValueStore s(file.c_str());
    s.Add("BIG", std::string(64 * 1024, 'x'));
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    s.Save();
    return s.IsModified() ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(file), "LATEST_DOWNLOAD=1200.bird\n");
  EXPECT_EQ(ListDirectory(tmp.path()), (std::vector<std::string>{".settings"}));
}

// A history file that exists but cannot be read must survive: the store loads nothing and
// refuses to write over it.
TEST(KeyValueStore, UnreadableFileIsNeverOverwritten) {
  TempDir tmp;
  const std::string file = tmp / ".settings";
  WriteFile(file, "LATEST_DOWNLOAD=1200.bird\n");
  chmod(file.c_str(), 0);
  chmod(tmp.path().c_str(), 0777);

  // Run as a user without rights over the file: root becomes nobody; anyone else enters a fresh
  // user namespace, where files owned by users it does not map are subject to ordinary
  // permission checks. (A process with more than one thread, as under ThreadSanitizer, cannot
  // enter one; the forked child has only this one.)
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(77);
    } else if (unshare(CLONE_NEWUSER) != 0) {
      _exit(77);
    }
    KeyValueStore s(file.c_str());
    if (!s.Entries().empty()) _exit(2);
    s.Add("K", "v");
    s.Save();
    _exit(s.IsModified() ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "user namespaces are not available";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  chmod(file.c_str(), 0644);
  EXPECT_EQ(ReadFile(file), "LATEST_DOWNLOAD=1200.bird\n");
  EXPECT_EQ(ListDirectory(tmp.path()), (std::vector<std::string>{".settings"}));
}

// Nothing put into a value can end its line: control characters are written escaped and read
// back as written, so the file holds exactly the entries that were saved.
TEST(KeyValueStore, ControlCharactersAreWrittenEscapedAndReadAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/fw\nLATEST_DOWNLOAD=9.bird", "/tmp/fw\\nLATEST_DOWNLOAD=9.bird"},
      {"tab\there\r", "tab\\there\\r"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7F"},
      {"C:\\new\\table\\x41", "C:\\new\\table\\x41"},  // no control character: as it is
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  TempDir tmp;
  const std::string file = tmp / "s";
  for (const auto& [value, written] : cases) {
    SCOPED_TRACE(written);
    EXPECT_EQ(KeyValueStore::Escape(value), written);
    EXPECT_EQ(KeyValueStore::Escape(written), written) << "escaping twice changes nothing";
    std::filesystem::remove(file);
    KeyValueStore s;
    s.Add("LATEST_TRANSFER", value);
    s.Add("K\x01", "v");
    s.Save(file.c_str());
    EXPECT_EQ(without_stamps(ReadFile(file)), "K\\x01=v\nLATEST_TRANSFER=" + written + "\n");
    KeyValueStore back(file.c_str());
    EXPECT_EQ(back.Entries().count("LATEST_DOWNLOAD"), 0u);
    EXPECT_EQ(back.GetString("LATEST_TRANSFER"), written);
    // What was read saves as the same text again.
    const std::string first = ReadFile(file);
    back.Save();
    EXPECT_EQ(ReadFile(file), first);
  }
}

// A file an earlier version wrote reads exactly as it always did: nothing is decoded. Saved
// without changes, it is the same file again.
TEST(KeyValueStore, AFileOfAnEarlierVersionReadsAsBefore) {
  TempDir tmp;
  const std::string file = tmp / ".settings";
  const std::string earlier =
      "CREATED_TIME=Wed Feb 11 14:03:27 2026\n"
      "LATEST_TRANSFER=C:\\new\\x41\\tfirmware.bird\n"
      "NOTE=a \\n that stays two characters\n"
      "UPDATED_TIME=Wed Feb 11 14:03:27 2026\n";
  WriteFile(file, earlier);
  KeyValueStore s(file.c_str());
  EXPECT_EQ(s.GetString("LATEST_TRANSFER"), "C:\\new\\x41\\tfirmware.bird");
  EXPECT_EQ(s.GetString("NOTE"), "a \\n that stays two characters");
  s.Save();
  EXPECT_EQ(ReadFile(file), earlier);
}

// What is no settings file to read (a FIFO, a link, more than 64 KiB) is refused with the reason,
// left as it is, and never written over; a FIFO is refused without waiting for a writer.
TEST(KeyValueStore, WhatIsNoFileToReadIsRefusedAndKept) {
  TempDir tmp;
  const std::string target = tmp / "target";
  WriteFile(target, "SECRET=1\n");
  const std::string link = tmp / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string large = tmp / "large";
  const std::string tooMuch = "K=v\n" + std::string(KeyValueStore::MAX_FILE_SIZE - 3, '#') + "\n";
  WriteFile(large, tooMuch);
  const std::pair<std::string, std::string> cases[] = {
      {link, "it is a symbolic link, which is not followed"},
      {large, "it is 65538 bytes, more than the 65536 a settings file may hold"},
      {tmp.path(), "it is a folder, not a regular file"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    KeyValueStore s(path.c_str());
    EXPECT_EQ(s.Problem(), "Refused " + path + ": " + why);
    EXPECT_TRUE(s.Entries().empty());
    s.Add("K", "v");
    s.Save();
    EXPECT_TRUE(s.IsModified()) << "a refused file is never written over";
  }
  EXPECT_EQ(std::filesystem::read_symlink(link), target);
  EXPECT_EQ(ReadFile(target), "SECRET=1\n");
  EXPECT_EQ(ReadFile(large), tooMuch);

  // At the bound the file is read.
  const std::string bound = tmp / "bound";
  WriteFile(bound, "K=v\n" + std::string(KeyValueStore::MAX_FILE_SIZE - 5, '#') + "\n");
  KeyValueStore fits(bound.c_str());
  EXPECT_EQ(fits.Problem(), "");
  EXPECT_EQ(fits.GetString("K"), "v");

  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int status = RunInChild(
      [&] {
        KeyValueStore s(fifo.c_str());
        s.Add("K", "v");
        s.Save();
        return s.Problem() == "Refused " + fifo + ": it is a FIFO, not a regular file" && s.IsModified() ? 0 : 1;
      },
      10000);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// Whatever is saved is read back whole, however long its line: a path near the system's limit,
// escaped to four times its length, survives the next save beside it.
TEST(KeyValueStore, ALongLineItWroteSurvivesTheNextSave) {
  TempDir tmp;
  const std::string file = tmp / "s";
  const std::string path = "/" + std::string(4000, '\x01');
  {
    KeyValueStore s(file.c_str());
    s.Add("LATEST_TRANSFER", path);
    s.Add("LAST_TRANSFER_VERSION", "2.12.2");
    s.Save();
    ASSERT_FALSE(s.IsModified()) << s.WriteProblem();
  }
  {
    KeyValueStore s(file.c_str());
    s.Add("LAST_TRANSFER_DATE", "today");
    s.Save();
  }
  KeyValueStore back(file.c_str());
  EXPECT_EQ(back.GetString("LATEST_TRANSFER"), KeyValueStore::Escape(path));
  EXPECT_EQ(back.GetString("LAST_TRANSFER_VERSION"), "2.12.2");
  EXPECT_EQ(back.GetString("LAST_TRANSFER_DATE"), "today");
}
