// Link sharing for this user only: the server listens on a socket in a folder nobody else can
// enter, this user's clients (ours, another process, or one written to the wire formats) reach
// it there, and another user is turned away by the kernel. Nothing of it goes on the network,
// so these tests run in the machine's own namespace; playing another user takes root.
#include <dirent.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "ModuleFixture.h"
#include "support/Process.h"
#include "support/SimProgram.h"
#include "tessaloom/common/SharingBed.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aShareFolder.h"

namespace objecttest {
namespace {

constexpr uid_t kNobody = 65534;

// The folder is then the one under /tmp, which every user can reach up to the folder itself.
struct WithoutRuntimeFolder {
  WithoutRuntimeFolder() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved = value, had = true;
    unsetenv("XDG_RUNTIME_DIR");
  }
  ~WithoutRuntimeFolder() {
    if (had) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  }
  std::string saved;
  bool had = false;
};

aWeaveConfig ownerOnly() {
  aWeaveConfig c;
  c.allowFallback = false;
  c.ownerOnly = true;
  return c;
}

std::string sharingFolder() {
  char folder[256] = {};
  return aShareFolder_Path(folder, sizeof folder) == aErrNone ? folder : "";
}

// errno of a connection to the socket, 0 when it was taken.
int connectError(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  path.copy(to.sun_path, sizeof to.sun_path - 1);
  const int result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  close(fd);
  return result;
}

size_t serversFound(uint32_t serial) {
  auto count = [](const linkSpec* s, bool* accepted, void* reference) {
    auto* found = static_cast<std::pair<uint32_t, size_t>*>(reference);
    if (s->serialNumber == found->first) ++found->second;
    *accepted = true;
    return true;
  };
  std::pair<uint32_t, size_t> found{serial, 0};
  aDiscovery_EnumerateOwnerOnly(count, &found);
  return found.second;
}

modulesim::ModuleIdentity identity(uint32_t serial) {
  modulesim::ModuleIdentity i;
  i.serial = serial;
  i.build = 2718;
  return i;
}

TEST(OwnerOnlySharing, OurClientsReachTheServerAndAnotherUserIsTurnedAwayByTheKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes root";
  WithoutRuntimeFolder folderUnderTmp;
  const modulesim::ModuleIdentity who = identity(0x0A1E0001);
  modulesim::TcpModule sim(who);
  Module owner(2, true, 0);
  ASSERT_EQ(owner.setConfig(ownerOnly()), aErrNone);
  ASSERT_EQ(owner.connectFromSpec(tcpSpecifier(who.serial, sim.Port())), aErrNone);
  aWeaveConfig served;
  ASSERT_EQ(owner.getConfig(&served), aErrNone);
  EXPECT_EQ(served.serverInterface, 0u);
  ASSERT_GE(served.serverPort, 1);
  ASSERT_LE(served.serverPort, aSHARE_FOLDER_SLOTS);
  const std::string folder = sharingFolder();
  ASSERT_FALSE(folder.empty());
  const std::string socketPath = folder + "/share-" + std::to_string(served.serverPort);
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // Our client finds it in the folder, and reads the module through it.
  Module other(2, true, 0);
  ASSERT_EQ(other.setConfig(ownerOnly()), aErrNone);
  ASSERT_EQ(other.discoverAndConnect(AWEAVE, who.serial), aErrNone);
  uint32_t build = 0;
  EXPECT_EQ(other.getBuild(&build), aErrNone);
  EXPECT_EQ(build, who.build);
  // Where the folder said: its slot, and no network address.
  linkSpec found{};
  ASSERT_EQ(other.getLinkSpecifier(&found), aErrNone);
  EXPECT_EQ(std::make_tuple(found.type, found.t.ip.ipAddress, found.t.ip.ipPort),
            std::make_tuple(uint32_t{AWEAVE_TCPIP}, 0u, uint32_t{served.serverPort}));
  // A client written to the wire formats exchanges the same frames over the socket.
  {
    zsock_t* raw = zsock_new(ZMQ_DEALER);
    zsock_set_linger(raw, 0);
    zsock_set_rcvtimeo(raw, 3000);
    ASSERT_EQ(zsock_connect(raw, "ipc://%s", socketPath.c_str()), 0);
    const uint8_t magic[] = {0xAD, 0};
    zframe_t* frame = zframe_new(magic, sizeof magic);
    zframe_send(&frame, raw, 0);
    zframe_t* reply = zframe_recv(raw);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Bytes(zframe_data(reply), zframe_data(reply) + zframe_size(reply)), (Bytes{4, 0}));
    zframe_destroy(&reply);
    zsock_destroy(&raw);
  }
  // The path is right: the owner's own connection is taken.
  EXPECT_EQ(connectError(socketPath), 0);

  // Another user gets no further than the folder, and its discovery shows nothing of ours.
  const int otherUser = RunInChild(
      [&] {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
          return 10;
        const int refused = connectError(socketPath);
        if (refused == 0) return 1;
        if (refused != EACCES) return 2;
        if (opendir(folder.c_str()) != nullptr || errno != EACCES) return 3;
        return serversFound(who.serial) == 0 ? 0 : 4;
      },
      10000);
  EXPECT_EQ(otherUser, 0) << "10: could not become another user; 1: connected; 2: refused otherwise; "
                             "3: entered the folder; 4: found the server";
  EXPECT_EQ(serversFound(who.serial), 1u);

  // Gone at once when the owner lets go: the socket, the advertised specifier, the discovery.
  other.disconnect();
  owner.disconnect();
  EXPECT_NE(lstat(socketPath.c_str(), &st), 0);
  EXPECT_NE(lstat((socketPath + ".specifier").c_str(), &st), 0);
  EXPECT_EQ(serversFound(who.serial), 0u);
}

TEST(OwnerOnlySharing, AnotherProcessOfTheUserFindsTheServerInTheFolder) {
  // Neither process goes on the network: the server answers no discovery there, and the finder
  // looks in the folder alone.
  const char* serial = "0A1E0002";
  SimProgram server({"serve", "--serial", serial, "--build", "1618", "--version", "4.3.2", "--owner-only"},
                    SHARE_DEMO_BINARY);
  ASSERT_NE(server.port, 0u) << server.line;
  const std::string slot = std::to_string(server.port);
  ASSERT_TRUE(server.WaitForLine("sharing module 0A1E0002 with this user only, in slot " + slot));
  const ProcessResult found = RunProcess({SHARE_DEMO_BINARY, "find", "--owner-only", "--serial", serial});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("module 0A1E0002 at address 4, through this user's server in slot " + slot +
                           ": build 1618, version 4.3.2"),
            std::string::npos)
      << found.out;
  const ProcessResult refused = RunProcess({SHARE_DEMO_BINARY, "serve", "--owner-only", "--interface", "127.0.0.1"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  const auto [status, said] = server.Finish();
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
}  // namespace objecttest
