// A module that closes its end of a TCP link in order (as one does when it restarts) is seen as
// gone by the link at once, counted, and found again by a handshake once it is back; a reset
// is no orderly close. The waits are on the link's own event, bounded by the one test limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "sim/TcpModule.h"
#include "support/Eventually.h"
#include "support/HostErrors.h"
#include "support/LinkEcho.h"
#include "support/SimProgram.h"
#include "tessaloom/api/Module.h"
#include "tessaloom/common/aLink.h"

namespace {

using Marlovex::Tessaloom::aWeaveConfig;
using Marlovex::Tessaloom::Module;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 4;
constexpr uint64_t kLimitMs = kEventuallyLimit.count();

// A module connected through the object layer, as the updater connects one.
std::unique_ptr<Module> connected_module(uint16_t port) {
  auto module = std::make_unique<Module>(kAddress, true, 0);
  aWeaveConfig config;
  config.sharingEnabled = false;
  config.allowFallback = false;
  module->setConfig(config);
  linkSpec specifier{};
  specifier.type = TCPIP;
  specifier.serialNumber = kSerial;
  specifier.t.ip.ipAddress = kLoopback;
  specifier.t.ip.ipPort = port;
  if (module->connectFromSpec(specifier) != aErrNone) return nullptr;
  return module;
}

}  // namespace

// The stream counts closes the peer made in order, and only those; its get still answers
// "nothing now" to the reader, as before.
// A module that restarts ends its connection in order or with a reset: either is counted, once.
TEST(SocketStreamCloses, EveryEndOfTheConnectionByThePeerIsCounted) {
  for (const bool orderly : {true, false}) {
    SCOPED_TRACE(orderly ? "orderly close" : "reset");
    modulesim::TcpModule module;
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, module.Port(), &s), aErrNone);
    ASSERT_TRUE(Eventually([&] { return module.Connected(); }));
    EXPECT_EQ(aStream_PeerCloses(s), 0u);
    if (orderly)
      module.CloseConnection();
    else
      module.ResetConnection();
    // Read until the stream has met the end of the first connection and connected again.
    uint8_t byte = 0;
    ASSERT_TRUE(Eventually([&] {
      const aErr err = aStream_Read(s, &byte, 1);
      EXPECT_TRUE(err == aErrNotReady || err == aErrConnection) << err;
      return module.Connections() >= 2;
    }));
    EXPECT_EQ(aStream_PeerCloses(s), 1u);
    aStream_Destroy(&s);
  }
  EXPECT_EQ(aStream_PeerCloses(nullptr), 0u);
}

// In process: the half packet the module left in the old connection is thrown away, the link
// is not in step until a handshake over the new connection, and it then works as before.
TEST(LinkPeerClose, TheLinkIsGoneAtTheCloseAndBackAfterAHandshake) {
  modulesim::TcpModule module;
  aLinkId id = aLink_CreateTCPIP(kSerial, kLoopback, module.Port());
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  ASSERT_TRUE(Echoes(id, kAddress, 1));
  EXPECT_EQ(aLink_GetPeerCloses(id), 0u);
  EXPECT_FALSE(aLink_AwaitPeerClose(id, 0, 0));

  // Away for a minute: the link cannot come back by itself while the test looks at it.
  module.Vanish(60000);
  ASSERT_TRUE(aLink_AwaitPeerClose(id, 0, kLimitMs));
  EXPECT_EQ(aLink_GetPeerCloses(id), 1u);
  const linkStatus status = aLink_GetStatus(id);
  EXPECT_TRUE(status == LINK_IO_ERROR || status == LINK_SYNCING) << status;
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);

  // A module that closes and takes the next connection at once: the count is what shows it.
  modulesim::TcpModule again;
  id = aLink_CreateTCPIP(kSerial, kLoopback, again.Port());
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  // A whole packet and half of another, in one write: once the whole one is here, so is the half.
  again.With([](modulesim::ModuleCore& c) { c.InjectRaw({kAddress, 1, 0x77, kAddress, 5, 23}); });
  aPacket* whole = aLink_AwaitPacket(id, kLimitMs);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->data[0], 0x77);
  aPacket_Destroy(&whole);
  again.CloseConnection();
  ASSERT_TRUE(aLink_AwaitPeerClose(id, 0, kLimitMs));
  EXPECT_TRUE(Eventually([&] { return aLink_GetStatus(id) == LINK_RUNNING; })) << "in step again by itself";
  EXPECT_GE(again.Connections(), 2u);
  EXPECT_TRUE(Echoes(id, kAddress, 2));
  // The handshake's spare magic answers may wait in the queue; nothing else may.
  while (aPacket* left = aLink_GetPacket(id)) {
    EXPECT_TRUE(left->address == kAddress && left->dataSize == 0)
        << "left over from the old connection: address " << int(left->address) << ", " << int(left->dataSize) << " bytes";
    aPacket_Destroy(&left);
  }
  EXPECT_EQ(aLink_GetPeerCloses(id), 1u);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// The module program as the update flow meets it: it closes at its restart and listens again.
// The Module's link reports the close, and the same Module talks to the module again afterwards.
TEST(LinkPeerClose, AModuleProgramThatClosesIsSeenGoneThroughTheObjectLayer) {
  for (const std::string fault : {"1500:close", "1500:vanish:60000"}) {
    SCOPED_TRACE(fault);
    SimProgram program({"--tcp", "--link-fault", fault.c_str()});
    ASSERT_NE(program.port, 0u) << program.line;
    std::unique_ptr<Module> module = connected_module(uint16_t(program.port));
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->isConnected());
    const uint32_t before = module->getLink()->peerCloses();
    EXPECT_EQ(before, 0u);

    ASSERT_TRUE(module->getLink()->awaitPeerClose(before, kLimitMs));
    EXPECT_TRUE(program.WaitForLine(fault.find("vanish") != std::string::npos ? "fault vanish" : "fault close"));
    EXPECT_EQ(module->getLink()->peerCloses(), 1u);
    const uint8_t probe[] = {0x11, 0x22};
    if (fault.find("vanish") != std::string::npos) {
      // Away for a minute: not connected the whole time the test looks.
      EXPECT_FALSE(module->isConnected());
      EXPECT_NE(module->debug(probe, sizeof probe), aErrNone);
    } else {
      EXPECT_TRUE(Eventually([&] { return module->isConnected(); }));
      EXPECT_EQ(module->debug(probe, sizeof probe), aErrNone);
    }
    module.reset();
    const auto [status, errors] = program.Finish();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(NoHostErrors(errors));
  }
}
