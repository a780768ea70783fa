// The Link object's own lifecycle: its packet logger never outlives the link it reads.
#include <dirent.h>
#include <sys/stat.h>

#include "ModuleFixture.h"
#include "support/Process.h"

namespace objecttest {
namespace {

size_t threads_of_this_process() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

off_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Every round leaves the logger busy writing out a few hundred packets when the link goes,
// by destroying the Link or by disconnecting it; the logger reads the link's record on every
// pass, so it has to be stopped first (AddressSanitizer sees a pass that locks a freed record).
TEST(LinkPacketLog, TheLoggerStopsBeforeTheLinkGoes) {
  modulesim::ModuleIdentity identity;
  identity.serial = 0x40F5849A;
  identity.address = 4;
  modulesim::TcpModule sim(identity);
  TempDir dir;
  const std::string log = dir / "packets.log";
  const size_t idle = threads_of_this_process();
  for (size_t round = 1; round <= 12; ++round) {
    SCOPED_TRACE(round);
    auto link = std::make_unique<Link>(tcpSpecifier(identity.serial, sim.Port()), "logged");
    ASSERT_EQ(link->setConfig(directOnly()), aErrNone);
    ASSERT_EQ(link->connect(), aErrNone);
    ASSERT_TRUE(Eventually([&] { return sim.Connections() == round && sim.Connected(); }));
    const off_t before = size_of(log);
    ASSERT_EQ(link->enablePacketLog(log.c_str()), aErrNone);
    sim.With([](modulesim::ModuleCore& core) { core.Emit(300); });
    // Well under way: the first emitted packets are written out, most are still to come.
    ASSERT_TRUE(Eventually([&] { return size_of(log) > before + 2000; }));
    if (round % 2 == 0) {
      link.reset();
    } else {
      EXPECT_EQ(link->disconnect(), aErrNone);
      EXPECT_FALSE(link->isConnected());
      EXPECT_TRUE(Eventually([&] { return threads_of_this_process() == idle; }))
          << "the logger of a disconnected link still runs";
      link.reset();
    }
    EXPECT_TRUE(Eventually([&] { return threads_of_this_process() == idle; }));
  }
  EXPECT_NE(ReadFile(log).find("START"), std::string::npos);
}

// A Link connected again after a disconnect logs through a logger of the new link.
TEST(LinkPacketLog, AReconnectedLinkLogsAgain) {
  modulesim::ModuleIdentity identity;
  identity.serial = 0x40F5849A;
  identity.address = 4;
  modulesim::TcpModule sim(identity);
  TempDir dir;
  const std::string log = dir / "packets.log";
  Link link(tcpSpecifier(identity.serial, sim.Port()), "logged");
  ASSERT_EQ(link.setConfig(directOnly()), aErrNone);
  ASSERT_EQ(link.connect(), aErrNone);
  ASSERT_EQ(link.enablePacketLog(log.c_str()), aErrNone);
  ASSERT_EQ(link.disconnect(), aErrNone);
  ASSERT_EQ(link.connect(), aErrNone);
  ASSERT_EQ(link.enablePacketLog(log.c_str()), aErrNone);
  sim.With([](modulesim::ModuleCore& core) { core.Emit(1); });
  EXPECT_TRUE(Eventually([&] { return ReadFile(log).find("30 < 0x4 0x1C 0x5D ") != std::string::npos; }))
      << ReadFile(log);
  EXPECT_EQ(link.disablePacketLog(), aErrNone);
}

}  // namespace
}  // namespace objecttest
