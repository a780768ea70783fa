// The real program against a store that others have tampered with: a FIFO, a link or an
// oversized file where the settings belong, a device folder that is a link to another folder,
// temporary files left by a run that was killed, and folders that others may write. Each command
// ends at once with a line naming what it refused and why, and nothing is read through a link,
// written through one or changed where it should not be. Every run is bounded: a command that
// waited on a FIFO would fail its case, not hang the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/Eventually.h"
#include "support/ServerFixture.h"
#include "support/SettingsFile.h"

namespace fs = std::filesystem;

namespace {

const std::string kVersion = "Updater (Version: 2.12.1 Feb 11 2026)\n";
constexpr int kBoundMs = 15000;

struct HostileStore : testing::Test {
  void SetUp() override {
    server.Start();
    fs::create_directories(root());
  }
  ProcessResult run(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), {"-i", store.path(), "-u", server.Url()});
    if (options.timeoutMs > kBoundMs) options.timeoutMs = kBoundMs;
    ProcessResult r = RunUpdater(args, options);
    EXPECT_FALSE(r.timedOut) << "the run waited instead of refusing";
    return r;
  }
  std::string root() const { return store / "updater"; }
  std::string device() const { return root() + "/40F5849A"; }
  std::string settings() const { return DeviceSettingsPath(store.path(), "40F5849A"); }
  // A BIRD file of the catalogue, outside the store.
  std::string catalogueFile() const { return server.catalogue.devices.at(kShuttle).builds.at(1300).file; }

  ServerFixture server;
  TempDir store;
  TempDir outside;
};

uint32_t type_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string refused(const std::string& path, const std::string& why) { return "Refused " + path + ": " + why; }

// The commands that use a device's entry, each with what it says besides the refusal.
struct Command {
  std::vector<std::string> args;
  std::string out;       // standard output after the version line
  std::string errAfter;  // standard error after the refusal line
};

std::vector<Command> commands(const std::string& birdFile) {
  return {
      {{"-G", "-d", "40F5849A"}, "Retrieving firmware for device with serial number 40F5849A\nNo build specified\nUsing Latest build\n", ""},
      {{"-L", "-d", "40F5849A"}, "No builds found for device [40F5849A]\n", ""},
      {{"-I", "-d", "40F5849A"}, "Stored information for device [40F5849A]:\nNo builds stored\n", ""},
      {{"-U", "-d", "40F5849A", "-b", "1300"}, "", "Failed to load bird file\n"},
      {{"-U", "-d", "40F5849A", "-f", birdFile}, "", "Failed to load bird file\n"},
  };
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += a + " ";
  return text;
}

}  // namespace

// A FIFO, a link to a file elsewhere and an oversized file in place of a device's settings:
// every command refuses it with one line, at once, and leaves it as it was; -G fetches nothing.
TEST_F(HostileStore, SettingsThatAreNoFileToReadAreRefusedAndLeftAlone) {
  const std::string secret = outside / "secret";
  const std::string big = "LATEST_DOWNLOAD=1200.bird\n" + std::string(70000, '#') + "\n";
  struct Kind {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string why;
  };
  const std::vector<Kind> kinds = {
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); },
       "it is a FIFO, not a regular file"},
      {"a link", [&](const std::string& at) { ASSERT_EQ(symlink(secret.c_str(), at.c_str()), 0); },
       "it is a symbolic link, which is not followed"},
      {"too large", [&](const std::string& at) { WriteFile(at, big); },
       "it is " + std::to_string(big.size()) + " bytes, more than the 65536 a settings file may hold"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    fs::remove_all(device());
    fs::create_directories(device());
    WriteFile(secret, "SECRET=1\nLATEST_DOWNLOAD=1200.bird\n");
    kind.make(settings());
    const uint32_t made = type_of(settings());
    const std::string line = refused(settings(), kind.why) + "\n";
    for (const Command& c : commands(catalogueFile())) {
      SCOPED_TRACE(joined(c.args));
      const ProcessResult r = run(c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, kVersion + c.out);
      EXPECT_EQ(r.err, line + c.errAfter);
      EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
    }
    // -I over the whole store names the device it could not read.
    const ProcessResult all = run({"-I"});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.out, kVersion);
    EXPECT_EQ(all.err, "40F5849A: " + line);

    EXPECT_EQ(type_of(settings()), made) << "the refused file was replaced";
    EXPECT_EQ(ListDirectory(device()), std::vector<std::string>{".settings"}) << "something was fetched";
    EXPECT_EQ(ReadFile(secret), "SECRET=1\nLATEST_DOWNLOAD=1200.bird\n");
    if (made == S_IFLNK) {
      EXPECT_EQ(fs::read_symlink(settings()), secret);
    }
    if (made == S_IFREG) {
      EXPECT_EQ(ReadFile(settings()), big);
    }
  }
}

// A device folder that is a link to another folder: nothing is read from there and nothing
// written into it, by any command.
TEST_F(HostileStore, ALinkedDeviceFolderIsNeverFollowed) {
  const std::string elsewhere = outside / "elsewhere";
  fs::create_directories(elsewhere);
  WriteFile(elsewhere + "/.settings", "LATEST_DOWNLOAD=1200.bird\n");
  ASSERT_EQ(symlink(elsewhere.c_str(), device().c_str()), 0);
  const std::string line = refused(device(), "it is a symbolic link, which is not followed") + "\n";
  for (const Command& c : commands(catalogueFile())) {
    SCOPED_TRACE(joined(c.args));
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // -I shows nothing of a folder it could not open.
    EXPECT_EQ(r.out, kVersion + (c.args[0] == "-I" ? "" : c.out));
    EXPECT_EQ(r.err, line + c.errAfter);
  }
  const ProcessResult all = run({"-I"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.err, "40F5849A: " + line);
  EXPECT_EQ(ListDirectory(elsewhere), std::vector<std::string>{".settings"});
  EXPECT_EQ(ReadFile(elsewhere + "/.settings"), "LATEST_DOWNLOAD=1200.bird\n");
  EXPECT_EQ(fs::read_symlink(device()), elsewhere);
}

// A stored build that is a link, or a FIFO, is neither listed nor replaced nor read.
TEST_F(HostileStore, ABuildThatIsNoFileIsNeitherListedNorReplaced) {
  ASSERT_EQ(run({"-G", "-d", "40F5849A", "-b", "1200"}).status, 0);
  const std::string target = outside / "firmware.bird";
  fs::copy_file(catalogueFile(), target);
  const std::string original = ReadFile(target);
  ASSERT_EQ(symlink(target.c_str(), (device() + "/1300.bird").c_str()), 0);
  ASSERT_EQ(mkfifo((device() + "/1400.bird").c_str(), 0644), 0);

  const ProcessResult listed = run({"-L", "-d", "40F5849A"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, kVersion + "Build List for device [40F5849A]:\n\nBuild          \tVersion        \n"
                                   "1200           \t2.10.3         \n");
  const ProcessResult shown = run({"-I"});
  EXPECT_EQ(shown.out, kVersion + "40F5849A: 1 build, no transfer recorded\n");

  // -G of 1300 would replace the link: refused before anything is fetched.
  const ProcessResult got = run({"-G", "-d", "40F5849A", "-b", "1300"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, refused(device() + "/1300.bird", "it is a symbolic link, which is not followed") + "\n");
  EXPECT_EQ(fs::read_symlink(device() + "/1300.bird"), target);
  EXPECT_EQ(ReadFile(target), original);
  EXPECT_EQ(ReadSettings(settings())["LATEST_DOWNLOAD"], "1200.bird");

  // -U of a build whose file is a FIFO fails at once.
  const ProcessResult update = run({"-U", "-d", "40F5849A", "-b", "1400"});
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.err, "Failed to load bird file\n");
}

// A settings file or a build that -G replaces keeps the permissions it had.
TEST_F(HostileStore, AReplacedFileKeepsItsMode) {
  ASSERT_EQ(run({"-G", "-d", "40F5849A", "-b", "1200"}).status, 0);
  ASSERT_EQ(chmod(settings().c_str(), 0600), 0);
  ASSERT_EQ(chmod((device() + "/1200.bird").c_str(), 0640), 0);
  ASSERT_EQ(run({"-G", "-d", "40F5849A", "-b", "1200"}).status, 0);
  ASSERT_EQ(run({"-G", "-d", "40F5849A", "-b", "1300"}).status, 0);
  EXPECT_EQ(mode_of(settings()), 0600u);
  EXPECT_EQ(mode_of(device() + "/1200.bird"), 0640u);
  EXPECT_EQ(ReadSettings(settings())["LATEST_DOWNLOAD"], "1300.bird") << "the settings were rewritten";
  // A file made new is made as before: the umask decides.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode_of(device() + "/1300.bird"), 0666u & ~mask);
}

// A download killed with SIGKILL leaves its temporary file; the next command that uses the
// device's folder removes it, and nothing ever lists it. A temporary file whose writer is alive
// stays.
TEST_F(HostileStore, TemporaryFilesOfAKilledRunAreRemovedNextTime) {
  ASSERT_EQ(run({"-G", "-d", "40F5849A", "-b", "1200"}).status, 0);
  server.server->SetFault("bird", updatesim::Fault::Drip);
  std::string left;
  ProcessOptions killing;
  killing.onOutput = [&](pid_t pid, const std::string& out, const std::string&) {
    if (!left.empty() || out.find("Build 1300 is valid\n") == std::string::npos) return;
    const std::string prefix = ".1300.bird.tmp-" + std::to_string(pid) + "-";
    Eventually([&] {
      for (const std::string& name : ListDirectory(device()))
        if (name.rfind(prefix, 0) == 0) left = name;
      return !left.empty();
    });
    kill(pid, SIGKILL);
  };
  const ProcessResult killed = run({"-G", "-d", "40F5849A"}, killing);
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  ASSERT_FALSE(left.empty()) << "the download never made its temporary file";
  server.server->SetFault("bird", updatesim::Fault::None);
  const std::string alive = ".1200.bird.tmp-" + std::to_string(getpid()) + "-7";
  WriteFile(device() + "/" + alive, "being written");
  const std::vector<std::string> before = {".settings", left, alive, "1200.bird"};
  std::vector<std::string> sorted = before;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(ListDirectory(device()), sorted);

  // -I only reads: it neither lists the files nor removes them.
  EXPECT_EQ(run({"-I"}).out, kVersion + "40F5849A: 1 build, no transfer recorded\n");
  EXPECT_EQ(run({"-I", "-d", "40F5849A"}).out.find(".tmp-"), std::string::npos);
  EXPECT_EQ(ListDirectory(device()), sorted);

  const ProcessResult listed = run({"-L", "-d", "40F5849A"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out.find("tmp"), std::string::npos) << listed.out;
  sorted = {".settings", alive, "1200.bird"};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(ListDirectory(device()), sorted);
}

// A store folder others may change is used, with one warning line naming it and why.
TEST_F(HostileStore, AFolderOthersMayWriteIsUsedWithAWarning) {
  ASSERT_EQ(run({"-G", "-d", "40F5849A", "-b", "1200"}).status, 0);
  const std::string clean = run({"-L", "-d", "40F5849A"}).out;
  const std::string tail = ": others could change what is stored there\n";
  struct Case {
    const char* what;
    std::string folder;
    std::function<void()> make;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"writable by every user", root(), [&] { chmod(root().c_str(), 0777); },
       "Warning: the store folder " + root() + " is writable by every user (mode 0777, without the sticky bit)" + tail},
      {"sticky", root(), [&] { chmod(root().c_str(), 01777); }, ""},
      {"writable by its group", device(), [&] { chmod(device().c_str(), 0775); },
       "Warning: the store folder " + device() + " is writable by its group (mode 0775, without the sticky bit)" + tail},
      {"owned by another user", device(), [&] { ASSERT_EQ(chown(device().c_str(), 65534, -1), 0); },
       "Warning: the store folder " + device() + " is owned by another user (uid 65534)" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "owned by another user" && geteuid() != 0) continue;  // only root can give it away
    c.make();
    const ProcessResult r = run({"-L", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, clean);
    EXPECT_EQ(r.err, c.warning);
    chmod(c.folder.c_str(), 0755);
    ASSERT_EQ(chown(c.folder.c_str(), geteuid(), -1), 0);
  }

  // Once per run, however often the run opens the folder: two devices fetched one after the
  // other, -I of each.
  chmod(root().c_str(), 0777);
  const ProcessResult two = run({"-G", "-d", "40F5849A,2181F0EE"});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.err, cases[0].warning);
  const ProcessResult info = run({"-I", "-d", "40F5849A,2181F0EE"});
  EXPECT_EQ(info.err, cases[0].warning);
}
