// Modules with link sharing on: a direct link goes behind a sharing server, this process and
// others reach the module through it (found by discovery), modules behind a router share the
// router's client link, and ending the client link ends the server. With sharing off nothing
// of the messaging library starts. Ctrl+C reaches the application once.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ModuleFixture.h"
#include "support/Process.h"
#include "support/SimProgram.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aClientStream.h"
#include "tessaloom/common/aLinkRecord.h"

namespace objecttest {
namespace {

using Marlovex::Tessaloom::SystemClass;

// Written as a bare if, so a use followed by a semicolon becomes one statement that skips the test
// outside the dedicated network namespace.
#define REQUIRE_NAMESPACE()                                  \
  if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) \
  GTEST_SKIP() << "runs only inside its network namespace"

// Only the fallback is turned off; everything else keeps aWeaveConfig's defaults, under which the
// tests below put a direct link behind a sharing server.
aWeaveConfig sharing() {
  aWeaveConfig c;
  c.allowFallback = false;
  return c;
}

// Threads the messaging library starts for itself in this process.
int messagingThreads() {
  // Counts threads whose comm name starts with "ZMQbg", the prefix ZeroMQ gives its background
  // threads; returns -1 when /proc/self/task cannot be opened, so a test expecting 0 fails.
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("ZMQbg", 0) == 0) ++count;
  }
  closedir(tasks);
  return count;
}

// The build 1717 and version 3.1.4 set here are what the tests read back through the link to show
// replies come from this simulated module.
modulesim::ModuleIdentity identity(uint32_t serial, uint8_t address = 4) {
  modulesim::ModuleIdentity i;
  i.serial = serial;
  i.address = address;
  i.build = 1717;
  i.version = aVersion_Pack(3, 1, 4);
  return i;
}

// The lambda's codes 100 to 102 mark which step failed, so they differ from the expected thread
// count of 0.
TEST(LinkSharingOff, NothingOfTheMessagingLibraryStarts) {
  // In a child of its own, so no other test's use of the library is counted.
  const int threads = RunInChild([] {
    modulesim::TcpModule sim(identity(0x0FF0FF01));
    Module m(2, true, 0);
    if (m.setConfig(directOnly()) != aErrNone) return 100;
    if (m.connectFromSpec(tcpSpecifier(0x0FF0FF01, sim.Port())) != aErrNone) return 101;
    uint32_t build = 0;
    if (m.getBuild(&build) != aErrNone || build != 1717) return 102;
    m.disconnect();
    return messagingThreads();
  });
  EXPECT_EQ(threads, 0);
}

TEST(ModuleSharing, ADirectLinkGoesBehindAServerThatThisAndOtherClientsReach) {
  REQUIRE_NAMESPACE();
  const modulesim::ModuleIdentity who = identity(0x5EA7ED01);
  modulesim::TcpModule sim(who);
  Module owner(2, true, 0);
  ASSERT_EQ(owner.setConfig(sharing()), aErrNone);
  ASSERT_EQ(owner.connectFromSpec(tcpSpecifier(who.serial, sim.Port())), aErrNone);
  EXPECT_EQ(owner.getModuleAddress(), 4);
  // With sharing on, connecting starts the messaging library's threads.
  EXPECT_GT(messagingThreads(), 0);
  aWeaveConfig config;
  ASSERT_EQ(owner.getConfig(&config), aErrNone);
  // The server listens on loopback with a port of its own, which clients found by discovery must
  // name.
  EXPECT_NE(config.serverPort, 0);
  EXPECT_EQ(config.serverInterface, htonl(INADDR_LOOPBACK));
  const aLinkId client = owner.getLink()->getLinkId();
  // The Module's link is a sharing client link; its entry's servedLinkId names the device link
  // that the server holds behind it.
  const aLinkEntry* entry = aLink_GetEntry(client);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(isAWEAVE(entry->spec.type)) << entry->spec.type;
  const aLinkId device = entry->servedLinkId;
  ASSERT_NE(device, 0);
  uint32_t build = 0;
  EXPECT_EQ(owner.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 1717u);

  // A second direct link to the served module is refused: it is reached through the server.
  Module direct(2, true, 0);
  ASSERT_EQ(direct.setConfig(directOnly()), aErrNone);
  EXPECT_EQ(direct.connectFromSpec(tcpSpecifier(who.serial, sim.Port())), aErrConnection);
  Module other(2, true, 0);
  ASSERT_EQ(other.setConfig(sharing()), aErrNone);
  // Discovery finds the module through the server: the specifier it fills in is AWEAVE_TCPIP,
  // naming the server's port and the module's model.
  ASSERT_EQ(other.discoverAndConnect(AWEAVE, who.serial), aErrNone);
  linkSpec found{};
  ASSERT_EQ(other.getLinkSpecifier(&found), aErrNone);
  EXPECT_EQ(found.type, AWEAVE_TCPIP);
  EXPECT_EQ(found.t.ip.ipPort, config.serverPort);
  EXPECT_EQ(found.model, uint32_t(who.model));
  // A SystemClass bound to the client Module reads the version through the server.
  SystemClass system;
  system.init(&other);
  uint32_t version = 0;
  EXPECT_EQ(system.getVersion(&version), aErrNone);
  EXPECT_EQ(version, who.version);
  other.disconnect();

  // The owner's client link holds the device link and its server: they end with it.
  owner.disconnect();
  // Disconnecting the owner ends the device link and the server, so a later search finds no
  // module.
  EXPECT_EQ(aLink_GetStatus(device), LINK_NO_STREAM);
  Module late(2, true, 0);
  ASSERT_EQ(late.setConfig(sharing()), aErrNone);
  EXPECT_EQ(late.discoverAndConnect(AWEAVE, who.serial), aErrNotFound);
}

// The reverse order: a link already used directly is not taken over, the sharing connect fails
// with aErrConnection, and the direct link keeps working.
TEST(ModuleSharing, ALinkUsedDirectlyIsNotPutBehindAServer) {
  REQUIRE_NAMESPACE();
  const modulesim::ModuleIdentity who = identity(0x5EA7ED05);
  modulesim::TcpModule sim(who);
  Module direct(2, true, 0);
  ASSERT_EQ(direct.setConfig(directOnly()), aErrNone);
  ASSERT_EQ(direct.connectFromSpec(tcpSpecifier(who.serial, sim.Port())), aErrNone);
  Module shared(2, true, 0);
  ASSERT_EQ(shared.setConfig(sharing()), aErrNone);
  EXPECT_EQ(shared.connectFromSpec(tcpSpecifier(who.serial, sim.Port())), aErrConnection);
  uint32_t build = 0;
  EXPECT_EQ(direct.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 1717u);
}

TEST(ModuleSharing, ModulesBehindASharedRouterUseTheRoutersClientLink) {
  REQUIRE_NAMESPACE();
  modulesim::ModuleIdentity who = identity(0x5EA7ED02, 2);
  modulesim::TcpModule sim(who);
  modulesim::ModuleIdentity child = identity(0xC41D0001, 6);
  child.build = 99;
  sim.With([&](modulesim::ModuleCore& core) { core.AddChild(child); });
  Module router(2, true, 0);
  ASSERT_EQ(router.setConfig(sharing()), aErrNone);
  ASSERT_EQ(router.connectFromSpec(tcpSpecifier(who.serial, sim.Port())), aErrNone);
  {
    // The child at address 6 uses the router's client link, and its own build 99 shows the request
    // reached the child rather than the router.
    Module behind(6, false, 0);
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    EXPECT_EQ(behind.getLink()->getLinkId(), router.getLink()->getLinkId());
    uint32_t build = 0;
    EXPECT_EQ(behind.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 99u);
  }
  uint32_t build = 0;
  EXPECT_EQ(router.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 1717u);
}

TEST(ModuleSharing, AnotherProcessFindsTheSharedModuleAndReadsItsBuildAndVersion) {
  REQUIRE_NAMESPACE();
  SimProgram server({"serve", "--serial", "5EA7ED03", "--build", "2468", "--version", "4.5.6", "--heartbeat-ms", "200"},
                    SHARE_DEMO_BINARY);
  // A port of 0 means the server never reported one; its printed line is shown on failure.
  ASSERT_NE(server.port, 0u) << server.line;
  // The demo's own second half, as a process of its own.
  const ProcessResult found = RunProcess({SHARE_DEMO_BINARY, "find", "--serial", "5EA7ED03"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("module 5EA7ED03 at address 4"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("build 2468, version 4.5.6"), std::string::npos) << found.out;
  // And this process, twice at once.
  Module first(2, true, 0), second(2, true, 0);
  ASSERT_EQ(first.setConfig(sharing()), aErrNone);
  ASSERT_EQ(second.setConfig(sharing()), aErrNone);
  ASSERT_EQ(first.discoverAndConnect(AWEAVE, 0x5EA7ED03), aErrNone);
  ASSERT_EQ(second.discoverAndConnect(AWEAVE, 0), aErrNone);
  for (int i = 0; i < 50; ++i) {
    uint32_t a = 0, b = 0;
    ASSERT_EQ(first.getBuild(&a), aErrNone);
    ASSERT_EQ(second.getBuild(&b), aErrNone);
    ASSERT_EQ(a, 2468u);
    ASSERT_EQ(b, 2468u);
  }
  first.disconnect();
  second.disconnect();
  // Finish gives back the server's exit status and what it said, shown if the status is not 0.
  const auto [status, said] = server.Finish();
  EXPECT_EQ(status, 0) << said;
}

// Incremented by the SIGINT handler; the child returns it as its result.
int interrupts = 0;
void countInterrupt(int) { ++interrupts; }

// Three client streams to loopback port 9 run while SIGINT is raised once; after 2.5 seconds the
// handler must have run exactly once, so the streams' threads neither swallow the signal nor
// deliver it again.
TEST(LinkSharingSignals, CtrlCReachesTheApplicationOnceWhateverClientStreamsRun) {
  const int seen = RunInChild([] {
    signal(SIGINT, countInterrupt);
    aStreamRef streams[3] = {};
    for (aStreamRef& s : streams)
      if (aStream_CreateClient(htonl(INADDR_LOOPBACK), 9, &s) != aErrNone) return 100;
    kill(getpid(), SIGINT);
    // Several wake-ups of every stream's thread.
    usleep(2500 * 1000);
    for (aStreamRef& s : streams) aStream_Destroy(&s);
    return interrupts;
  });
  EXPECT_EQ(seen, 1);
}

TEST(LinkSharingServerSignals, AProcessWithOnlyAServerStillStopsOnCtrlC) {
  REQUIRE_NAMESPACE();
  // An exit status of 128 + SIGINT shows the child was ended by the signal; 102 means it was still
  // running after 2 seconds.
  const int status = RunInChild([] {
    modulesim::TcpModule sim(identity(0x5EA7ED04));
    Module owner(2, true, 0);
    if (owner.setConfig(sharing()) != aErrNone) return 100;
    if (owner.connectFromSpec(tcpSpecifier(0x5EA7ED04, sim.Port())) != aErrNone) return 101;
    kill(getpid(), SIGINT);
    usleep(2000 * 1000);
    return 102;  // still running: the interrupt was swallowed
  });
  EXPECT_EQ(status, 128 + SIGINT);
}

TEST(LinkSharingExit, AProcessThatLeavesItsSharedModulesToTheExitEndsCleanly) {
  REQUIRE_NAMESPACE();
  const int status = RunInChild([] {
    alarm(20);  // an exit that hangs ends here instead
    // Everything is left allocated and the process calls exit while the owner's server and the
    // client link are live; status 7 shows exit finished without hanging, since the alarm would
    // end it with a different status.
    auto* sim = new modulesim::TcpModule(identity(0x5EA7ED06));
    auto* owner = new Module(2, true, 0);
    auto* client = new Module(2, true, 0);
    if (owner->setConfig(sharing()) != aErrNone || client->setConfig(sharing()) != aErrNone) return 100;
    if (owner->connectFromSpec(tcpSpecifier(0x5EA7ED06, sim->Port())) != aErrNone) return 101;
    if (client->discoverAndConnect(AWEAVE, 0x5EA7ED06) != aErrNone) return 102;
    std::exit(7);  // neither Module is released
  });
  EXPECT_EQ(status, 7);
}

}  // namespace
}  // namespace objecttest
