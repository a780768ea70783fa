// The folder of this user's owner-only sharing servers: one slot per server, only live servers'
// specifiers found (never a leftover, a link, a stranger's name or size), and a folder that
// anybody else could enter, or a link in its place, refused outright.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/Process.h"
#include "tessaloom/common/aClientStream.h"
#include "tessaloom/common/aShareFolder.h"

namespace {

// XDG_RUNTIME_DIR pointed at a folder of the test's own for as long as it lives.
struct RuntimeFolder {
  RuntimeFolder() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved = value, had = true;
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  ~RuntimeFolder() {
    if (had)
      setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  std::string Sharing() const { return dir / "tessaloom-share"; }
  TempDir dir;
  std::string saved;
  bool had = false;
};

std::string folderPath() {
  char path[256] = {};
  return aShareFolder_Path(path, sizeof path) == aErrNone ? path : "";
}

linkSpec specifier(uint32_t serial, uint32_t type = AWEAVE_TCPIP, uint32_t model = 9) {
  linkSpec s{};
  s.type = type;
  s.serialNumber = serial;
  s.model = model;
  s.t.ip.ipAddress = 0x04030201;  // what a file says of where it is counts for nothing
  s.t.ip.ipPort = 77;
  return s;
}

std::vector<linkSpec> found() {
  std::vector<linkSpec> all;
  aShareFolder_Enumerate(
      [](const linkSpec& s, void* reference) {
        static_cast<std::vector<linkSpec>*>(reference)->push_back(s);
        return true;
      },
      &all);
  return all;
}

// A file in the folder as a live server keeps it: written, and locked while the test holds it.
struct HeldFile {
  HeldFile(const std::string& path, const void* bytes, size_t size) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (write(fd, bytes, size) != ssize_t(size) || flock(fd, LOCK_EX) != 0) ADD_FAILURE() << path;
  }
  ~HeldFile() { close(fd); }
  int fd = -1;
};

TEST(ShareFolder, EachServerHoldsASlotAndOnlyLiveServersAreFound) {
  RuntimeFolder runtime;
  aShareSlot* a = aShareFolder_Claim();
  aShareSlot* b = aShareFolder_Claim();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(aShareFolder_Slot(a), aShareFolder_Slot(b));
  EXPECT_GE(aShareFolder_Slot(a), 1);
  ASSERT_EQ(folderPath(), runtime.Sharing());
  struct stat st {};
  ASSERT_EQ(lstat(runtime.Sharing().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Found once its model is known, where its slot says, not where the file says.
  ASSERT_EQ(aShareFolder_Publish(a, specifier(0xA, AWEAVE_TCPIP, 0)), aErrNone);
  EXPECT_TRUE(found().empty());
  ASSERT_EQ(aShareFolder_Publish(a, specifier(0xA)), aErrNone);

  const linkSpec good = specifier(0xC);
  const linkSpec serial = specifier(0xD, SERIAL);
  const std::string folder = runtime.Sharing();
  std::vector<std::unique_ptr<HeldFile>> held;
  // Each of these looks like a server's but is not one that counts.
  auto hold = [&](const std::string& name, const void* bytes, size_t size) {
    held.push_back(std::make_unique<HeldFile>(folder + "/" + name, bytes, size));
  };
  hold("share-900.specifier", &good, sizeof good);  // the one that counts: a live server's
  hold("share-901.specifier", &good, sizeof good - 1);
  hold("share-902.specifier", &serial, sizeof serial);
  for (const char* name : {"share-0.specifier", "share-0903.specifier", "share-1025.specifier",
                           "share-904.specifierx", "share-.specifier"})
    hold(name, &good, sizeof good);
  HeldFile elsewhere(runtime.dir / "outside", &good, sizeof good);
  ASSERT_EQ(symlink((runtime.dir / "outside").c_str(), (folder + "/share-905.specifier").c_str()), 0);
  // Left over by a server that is gone: nobody holds it.
  WriteFile(folder + "/share-906.specifier", std::string(reinterpret_cast<const char*>(&good), sizeof good));

  std::vector<linkSpec> all = found();
  ASSERT_EQ(all.size(), 2u);
  if (all[0].serialNumber != 0xA) std::swap(all[0], all[1]);
  EXPECT_EQ(all[0].serialNumber, 0xAu);
  EXPECT_EQ(all[0].type, AWEAVE_TCPIP);
  EXPECT_EQ(all[0].model, 9u);
  EXPECT_EQ(all[0].t.ip.ipAddress, 0u);
  EXPECT_EQ(all[0].t.ip.ipPort, aShareFolder_Slot(a));
  EXPECT_EQ(all[1].serialNumber, 0xCu);
  EXPECT_EQ(all[1].t.ip.ipPort, 900u);

  // A slot a live server holds is never given again; one let go is.
  aShareSlot* c = aShareFolder_Claim();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(aShareFolder_Slot(c), aShareFolder_Slot(a));
  EXPECT_NE(aShareFolder_Slot(c), aShareFolder_Slot(b));
  const uint16_t released = aShareFolder_Slot(a);
  aShareFolder_Release(&a);
  EXPECT_EQ(a, nullptr);
  EXPECT_NE(lstat((folder + "/share-" + std::to_string(released) + ".specifier").c_str(), &st), 0);
  ASSERT_EQ(found().size(), 1u);
  a = aShareFolder_Claim();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(aShareFolder_Slot(a), released);
  for (aShareSlot** s : {&a, &b, &c}) aShareFolder_Release(s);
}

TEST(ShareFolder, AFolderOthersCouldEnterOrALinkInItsPlaceIsRefused) {
  RuntimeFolder runtime;
  const std::string folder = runtime.Sharing();
  ASSERT_EQ(folderPath(), folder);
  char endpoint[256];
  ASSERT_EQ(aShareFolder_Endpoint(3, endpoint, sizeof endpoint), aErrNone);
  EXPECT_EQ(std::string(endpoint), "ipc://" + folder + "/share-3");
  EXPECT_EQ(aShareFolder_Endpoint(0, endpoint, sizeof endpoint), aErrParam);
  EXPECT_EQ(aShareFolder_Endpoint(aSHARE_FOLDER_SLOTS + 1, endpoint, sizeof endpoint), aErrParam);

  for (mode_t open : {0750, 0705, 0701}) {
    ASSERT_EQ(chmod(folder.c_str(), open), 0);
    char path[256];
    EXPECT_EQ(aShareFolder_Path(path, sizeof path), aErrPermission) << std::oct << open;
    EXPECT_EQ(aShareFolder_Claim(), nullptr);
    aStreamRef stream = nullptr;
    EXPECT_EQ(aStream_CreateClient(0, 1, &stream), aErrPermission);
    EXPECT_EQ(stream, nullptr);
  }
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(folderPath(), folder);

  // A link to a folder that would do is still a link.
  const std::string real = runtime.dir / "real";
  ASSERT_EQ(rename(folder.c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), folder.c_str()), 0);
  char path[256];
  EXPECT_EQ(aShareFolder_Path(path, sizeof path), aErrPermission);
  EXPECT_EQ(aShareFolder_Claim(), nullptr);

  // A runtime folder others can enter is not used at all: the one under /tmp is.
  ASSERT_EQ(chmod(runtime.dir.path().c_str(), 0755), 0);
  EXPECT_EQ(folderPath(), "/tmp/tessaloom-share-" + std::to_string(geteuid()));
}

}  // namespace
