/*
 * Checks the updater's on-disk store against real temporary folders. A store made on a path makes
 * that directory, and each device gets a folder named by its serial in eight hex digits, holding a
 * .settings file. FindDevice, FindLocalBuilds and an item's FileExists match entries by exact
 * name. An item's files are written through AtomicFile: a hidden temporary replaces the target
 * only once the write completes. Links and FIFOs standing where a device or file should be are
 * refused, not followed. Temporaries left by a writer that is no longer running are removed when
 * the folder is next listed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "sim/BirdWriter.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "updater/UpdaterStore.h"

namespace fs = std::filesystem;

namespace {

// Runs f and returns the message of a std::runtime_error it throws, or an empty string when it
// returns. A comparison with the expected message therefore fails both when nothing is thrown and
// when the text differs; other exception types pass on to the test.
std::string thrown_by(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(UpdaterStore, MakesItsDirectoryOrSaysWhyNot) {
  TempDir tmp;
  // Captures the store's DEBUG_Updater log lines, trailing newline included, so that the messages
  // below can be matched whole.
  LogCapture log(DEBUG_Updater);
  UpdaterStore store((tmp / "a/b/updater").c_str());
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/updater"));
  EXPECT_STREQ(store.BasePath(), (tmp / "a/b/updater").c_str());
  EXPECT_TRUE(log.contains("UpdaterStore: Created directory [" + (tmp / "a/b/updater") + "].\n"));
  // A second store on an existing directory does not fail; it only logs that the directory is
  // there.
  UpdaterStore again((tmp / "a/b/updater").c_str());
  EXPECT_TRUE(log.contains("UpdaterStore: [" + (tmp / "a/b/updater") + "] already exists.\n"));

  WriteFile(tmp / "file", "x");
  EXPECT_EQ(thrown_by([&] { UpdaterStore s((tmp / "file").c_str()); }),
            "UpdaterStore: " + (tmp / "file") + " exists and is a file");
  // Making a directory below a path that is a file fails, and the message carries the error
  // number.
  EXPECT_EQ(thrown_by([&] { UpdaterStore s((tmp / "file/sub").c_str()); }),
            "UpdaterStore: Could not create directory " + (tmp / "file/sub") + " error 12");
}

TEST(UpdaterStore, AddDeviceMakesAPaddedFolderWithSettings) {
  TempDir tmp;
  UpdaterStore store(tmp.path().c_str());
  // Serial 0xABC gives "00000ABC": the name is padded to eight digits, so a lookup by serial can
  // compare names exactly.
  UpdaterStoreItem item = store.AddDevice(0xABC);
  EXPECT_TRUE(item.IsValid());
  EXPECT_EQ(item.name, "00000ABC");
  EXPECT_EQ(item.basePath, tmp.path());
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(fs::is_directory(tmp / "00000ABC"));
  EXPECT_EQ(item.settings.Entries().count("CREATED_TIME"), 1u);
  const std::string settings = ReadFile(tmp / "00000ABC/.settings");
  // rfind with position 0 returns 0 only when the text starts with CREATED_TIME=; UPDATED_TIME has
  // to follow on a line of its own.
  EXPECT_EQ(settings.rfind("CREATED_TIME=", 0), 0u);
  EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos);

  item.settings.Add("LATEST_DOWNLOAD", "1200.bird");
  item.settings.Save();
  LogCapture log(DEBUG_Updater);
  // AddDevice on a device that exists keeps its folder and reads back the settings saved above,
  // rather than writing fresh ones.
  UpdaterStoreItem second = store.AddDevice(0xABC);
  EXPECT_TRUE(log.contains("already exists"));
  EXPECT_EQ(second.settings.GetString("LATEST_DOWNLOAD"), "1200.bird");
  EXPECT_FALSE(UpdaterStoreItem().IsValid());
}

TEST(UpdaterStore, FindDevice) {
  TempDir tmp;
  UpdaterStore store(tmp.path().c_str());
  LogCapture log(DEBUG_Updater);
  UpdaterStoreItem item;
  EXPECT_FALSE(store.FindDevice(0x40F5849A, &item));
  EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Not Found 40F5849A.\n"));
  EXPECT_FALSE(item.IsValid());

  // A file whose name holds the serial text is not a device entry.
  WriteFile(tmp / "40F5849A.txt", "x");
  // FindDevice takes a null item pointer when only the yes or no answer is wanted.
  EXPECT_FALSE(store.FindDevice(0x40F5849A, nullptr));

  store.AddDevice(0x40F5849A);
  EXPECT_TRUE(store.FindDevice(0x40F5849A, nullptr));
  EXPECT_TRUE(store.FindDevice(0x40F5849A, &item));
  EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Found 40F5849A.\n"));
  EXPECT_EQ(item.basePath, tmp.path());
  EXPECT_EQ(item.name, "40F5849A");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_EQ(item.settings.Path(), tmp / "40F5849A/.settings");

  // A second store over the same folder answers from what is on disk, where serial 1 has no
  // folder.
  EXPECT_FALSE(UpdaterStore(tmp.path().c_str()).FindDevice(0x1, nullptr));
}

TEST(UpdaterStore, LocalBuildsSkipHiddenEntries) {
  TempDir tmp;
  UpdaterStore store(tmp.path().c_str());
  std::vector<UpdaterStoreItem> items;
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  EXPECT_TRUE(items.empty());

  UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  WriteFile(tmp / "40F5849A/1200.bird", "a");
  WriteFile(tmp / "40F5849A/1300.bird", "b");
  // Hidden entries are left out, so neither this partial temporary nor .settings is listed as a
  // build. A subdirectory is listed with kind STORE_ITEM_DIRECTORY.
  WriteFile(tmp / "40F5849A/.1400.bird.tmp-1-2", "partial");
  fs::create_directory(tmp / "40F5849A/notes");
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  std::vector<std::string> names;
  for (const auto& i : items) {
    EXPECT_EQ(i.basePath, tmp / "40F5849A");
    // Only device folders carry a .settings file, so the items found in one have empty settings.
    EXPECT_TRUE(i.settings.Entries().empty());
    names.push_back(i.name + (i.kind == STORE_ITEM_DIRECTORY ? "/" : ""));
  }
  // The listing order is not relied on, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1200.bird", "1300.bird", "notes/"}));
}

TEST(UpdaterStore, EntriesAreFoundByTheirExactNamesOnly) {
  // The storage folder's own path holds another device's serial text, and a look-alike
  // folder sorts first: neither may answer for 40F5849A.
  TempDir tmp;
  const std::string root = tmp / "lab-2181F0EE";
  UpdaterStore store(root.c_str());
  fs::create_directory(root + "/copy_of_40F5849A");
  fs::create_directory(root + "/2181F0EE0");
  UpdaterStoreItem item;
  EXPECT_FALSE(store.FindDevice(0x40F5849A, &item));
  EXPECT_FALSE(store.FindDevice(0x2181F0EE, nullptr));
  store.AddDevice(0x40F5849A);
  ASSERT_TRUE(store.FindDevice(0x40F5849A, &item));
  EXPECT_EQ(item.name, "40F5849A");

  LogCapture log(DEBUG_Updater);
  // FileExists logs under the same "FindDevice" wording, with the file name in place of a serial.
  EXPECT_FALSE(item.FileExists("1300.bird"));
  EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Not Found 1300.bird.\n"));
  WriteFile(root + "/40F5849A/11300.bird", "x");
  WriteFile(root + "/40F5849A/1300.bird.old", "x");
  // 11300.bird and 1300.bird.old both contain the name, but neither one matches it.
  EXPECT_FALSE(item.FileExists("1300.bird"));
  WriteFile(root + "/40F5849A/1300.bird", "x");
  EXPECT_TRUE(item.FileExists("1300.bird"));
  EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Found 1300.bird.\n"));
}

TEST(UpdaterStore, LocalBuildsListOnlyFilesThatCanBeRead) {
  TempDir tmp;
  UpdaterStore store(tmp.path().c_str());
  store.AddDevice(0x40F5849A);
  WriteFile(tmp / "40F5849A/1200.bird", "a");
  // A FIFO named like a build is skipped with a "not a regular file" log line; opening it for
  // reading could block until some writer appears.
  ASSERT_EQ(mkfifo((tmp / "40F5849A/1300.bird").c_str(), 0600), 0);
  LogCapture log(DEBUG_Updater);
  std::vector<UpdaterStoreItem> items;
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "1200.bird");
  EXPECT_TRUE(log.contains("not a regular file"));
}

TEST(UpdaterStoreItem, WriteFileReplacesOnlyWhenComplete) {
  TempDir tmp;
  UpdaterStore store(tmp.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  const std::string target = tmp / "40F5849A/1200.bird";

  // A null data pointer is refused with aErrNotFound, and no file is made.
  EXPECT_EQ(device.WriteFile("1200.bird", nullptr, 10), aErrNotFound);
  EXPECT_FALSE(fs::exists(target));

  const std::string good = "good build";
  EXPECT_EQ(device.WriteFile("1200.bird", reinterpret_cast<const uint8_t*>(good.data()), good.size()), aErrNone);
  EXPECT_EQ(ReadFile(target), good);

  // A write that cannot finish (here: the file size limit) leaves the old file as it was and
  // no temporary file behind.
  const int status = RunInChild([&] {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child. The limits are set in a child so that the test process keeps its own. The child's
    // exit status carries the aErr value.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // 256 KiB is far past the 4096-byte limit, so the write cannot complete.
    const std::vector<uint8_t> big(256 * 1024, 0x5A);
    return static_cast<int>(device.WriteFile("1200.bird", big.data(), big.size()));
  });
  EXPECT_EQ(status, aErrIO);
  EXPECT_EQ(ReadFile(target), good);
  // Only .settings and the old build remain: the temporary was removed on failure.
  EXPECT_EQ(ListDirectory(tmp / "40F5849A"), (std::vector<std::string>{".settings", "1200.bird"}));

  UpdaterStoreItem elsewhere;
  elsewhere.basePath = tmp.path();
  elsewhere.name = "no-such-device";
  // An item whose folder does not exist gets aErrNotFound.
  EXPECT_EQ(elsewhere.WriteFile("1200.bird", reinterpret_cast<const uint8_t*>(good.data()), good.size()), aErrNotFound);
}

TEST(UpdaterStoreItem, ReadBirdFile) {
  TempDir tmp;
  UpdaterStore store(tmp.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  birdsim::BirdImage image;
  image.Firmware(0, birdsim::CodeLikeBytes(64, 1)).Info(1200, "2.1.0", 0x40F5849A, "Shuttle");
  image.WriteTo(tmp / "40F5849A/1200.bird");
  EXPECT_EQ(device.ReadBirdFile("1200.bird").GetBuild(), 1200u);

  WriteFile(tmp / "40F5849A/text.bird", "not a bird file");
  // A file that does not parse and a missing file both give "Invalid bird" with the full path. A
  // file that parses but whose stream is cut short fails later, with "Failed to load bird data".
  EXPECT_EQ(thrown_by([&] { device.ReadBirdFile("text.bird"); }), "Invalid bird " + (tmp / "40F5849A/text.bird"));
  EXPECT_EQ(thrown_by([&] { device.ReadBirdFile("missing.bird"); }), "Invalid bird " + (tmp / "40F5849A/missing.bird"));
  image.WriteTo(tmp / "40F5849A/broken.bird", birdsim::Breakage::TruncatedStream);
  EXPECT_EQ(thrown_by([&] { device.ReadBirdFile("broken.bird"); }), "Failed to load bird data");
}

// A replaced file keeps its permissions; what is no file (a link, a FIFO) is never replaced.
TEST(UpdaterStoreItem, AReplacedFileKeepsItsModeAndALinkIsNeverReplaced) {
  TempDir tmp;
  TempDir outside;
  UpdaterStore store(tmp.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  const auto bytes = [](const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); };
  const std::string old = "old", fresh = "fresh";
  WriteFile(tmp / "40F5849A/1200.bird", old);
  ASSERT_EQ(chmod((tmp / "40F5849A/1200.bird").c_str(), 0600), 0);
  EXPECT_EQ(device.WriteFile("1200.bird", bytes(fresh), fresh.size()), aErrNone);
  EXPECT_EQ(ReadFile(tmp / "40F5849A/1200.bird"), fresh);
  struct stat st;
  ASSERT_EQ(stat((tmp / "40F5849A/1200.bird").c_str(), &st), 0);
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  WriteFile(outside / "target", old);
  ASSERT_EQ(symlink((outside / "target").c_str(), (tmp / "40F5849A/1300.bird").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "40F5849A/1400.bird").c_str(), 0600), 0);
  for (const char* name : {"1300.bird", "1400.bird"}) {
    SCOPED_TRACE(name);
    // On a link or a FIFO, StartFile returns a file that is not open, is marked Refused, and has a
    // Problem text naming the path and what kind of entry it is.
    AtomicFile out = device.StartFile(name);
    EXPECT_FALSE(out.IsOpen());
    EXPECT_TRUE(out.Refused());
    EXPECT_EQ(out.Problem().rfind("Refused " + (tmp / "40F5849A/") + name + ": it is a ", 0), 0u) << out.Problem();
    EXPECT_EQ(device.WriteFile(name, bytes(fresh), fresh.size()), aErrNotFound);
  }
  // The link's target outside the store is unchanged, and the link and the FIFO still stand under
  // their names.
  EXPECT_EQ(ReadFile(outside / "target"), old);
  EXPECT_EQ(ListDirectory(tmp / "40F5849A"), (std::vector<std::string>{".settings", "1200.bird", "1300.bird", "1400.bird"}));
  EXPECT_THROW(device.ReadBirdFile("1300.bird"), std::runtime_error);
}

// A link in a device's place is found, so that it is refused rather than taken for a device the
// store does not hold; it is never followed, written through or made again.
TEST(UpdaterStore, ALinkInADevicesPlaceIsRefused) {
  TempDir tmp;
  TempDir outside;
  UpdaterStore store(tmp.path().c_str());
  WriteFile(outside / ".settings", "LATEST_DOWNLOAD=1200.bird\n");
  WriteFile(outside / "1200.bird", "x");
  ASSERT_EQ(symlink(outside.path().c_str(), (tmp / "40F5849A").c_str()), 0);
  const std::string refusal = "Refused " + (tmp / "40F5849A") + ": it is a symbolic link, which is not followed";

  UpdaterStoreItem item;
  // FindDevice answers true, so the entry is not taken for a device that is absent. The item
  // carries the refusal in Problem and has no settings read through the link.
  EXPECT_TRUE(store.FindDevice(0x40F5849A, &item));
  EXPECT_EQ(item.Problem(), refusal);
  EXPECT_TRUE(item.settings.Entries().empty());
  EXPECT_EQ(thrown_by([&] { store.AddDevice(0x40F5849A); }), refusal);
  std::vector<UpdaterStoreItem> items;
  std::string why;
  // The fourth argument, when given, receives the reason the listing failed; the third is left
  // null.
  EXPECT_FALSE(store.FindLocalBuilds(0x40F5849A, items, nullptr, &why));
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(why, refusal);
  EXPECT_EQ(ListDirectory(outside.path()), (std::vector<std::string>{".settings", "1200.bird"}));
}

TEST(AtomicFile, TemporaryNamesTellTheirWriter) {
  // A temporary name is a dot, a target name that is not empty, ".tmp-", a decimal pid, "-" and a
  // decimal counter, with nothing after. ".1300.bird.tmp-4242-0" gives pid 4242. "..tmp-1-2" has
  // an empty target. "1300.bird.tmp-1-2" lacks the leading dot. ".x.tmp-12" lacks the counter, and
  // ".x.tmp-1a-2" has a pid that is not a number. ".x.tmp-1-2.bird" has text after the counter.
  const struct {
    const char* name;
    bool temporary;
    long pid;
  } cases[] = {
      {".1300.bird.tmp-4242-0", true, 4242}, {".settings.tmp-7-12", true, 7}, {"..tmp-1-2", false, 0},
      {"1300.bird.tmp-1-2", false, 0},       {".x.tmp-12", false, 0},         {".x.tmp--1", false, 0},
      {".x.tmp-1-", false, 0},               {".tmp-1-2", false, 0},          {".x.tmp-1a-2", false, 0},
      {".x.tmp-1-2.bird", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long pid = 0;
    EXPECT_EQ(AtomicFile::IsTemporaryName(c.name, &pid), c.temporary);
    // The pid is only given for names that are temporaries.
    if (c.temporary) {
      EXPECT_EQ(pid, c.pid);
    }
  }
}

// A temporary file whose writer is gone goes the next time the store uses the folder; one of a
// writer still running stays, and so does everything else.
TEST(UpdaterStore, TemporaryFilesOfGoneWritersGoWhenTheFolderIsUsed) {
  TempDir tmp;
  UpdaterStore store(tmp.path().c_str());
  store.AddDevice(0x40F5849A);
  // A child that exits at once and is reaped gives a pid whose process has ended.
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = ".1300.bird.tmp-" + std::to_string(gone) + "-0";
  const std::string alive = ".1300.bird.tmp-" + std::to_string(getpid()) + "-1";
  // "alive" uses this process's own pid, so its writer counts as running. ".notes.tmp-x" does not
  // fit the temporary pattern, so it is kept as an ordinary entry.
  for (const std::string& name : {dead, alive, std::string(".notes.tmp-x"), std::string("1200.bird")})
    WriteFile(tmp / ("40F5849A/" + name), "x");
  std::vector<UpdaterStoreItem> items;
  // Listing the folder is what removes the dead writer's temporary.
  EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "1200.bird");
  // Everything except the dead writer's temporary is left in place.
  std::vector<std::string> left = {".notes.tmp-x", ".settings", alive, "1200.bird"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(ListDirectory(tmp / "40F5849A"), left);
}
