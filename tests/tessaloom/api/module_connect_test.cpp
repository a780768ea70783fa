// Connecting Modules: argument checks, the states that refuse a change, and modules reached
// through a router's link.
#include "ModuleFixture.h"
#include <atomic>

#include "tessaloom/common/aLinkRecord.h"

namespace objecttest {
namespace {

// A Module with no link refuses each request in its own way: connect to USB with serial 0 is a
// parameter error, reconnect before any connection answers aErrConfiguration, a null config
// pointer is aErrParam, and there is no link specifier to read.
TEST(ModuleConnect, ArgumentsAndStatesThatRefuse) {
  Module idle(2, 0);
  EXPECT_EQ(idle.connect(USB, 0), aErrParam);
  EXPECT_FALSE(idle.isConnected());
  EXPECT_EQ(idle.reconnect(), aErrConfiguration);
  EXPECT_EQ(idle.getConfig(nullptr), aErrParam);
  linkSpec none{};
  EXPECT_EQ(idle.getLinkSpecifier(&none), aErrNotFound);

  modulesim::ModuleIdentity identity;
  identity.serial = 0x2181F0EE;
  identity.address = 6;
  modulesim::TcpModule sim(identity);
  Module m(2, true, 0);
  ASSERT_EQ(m.setConfig(directOnly()), aErrNone);
  const linkSpec specifier = tcpSpecifier(identity.serial, sim.Port());
  // While connected, a second connectFromSpec answers aErrBusy, setConfig is refused with
  // aErrMode, and the link's specifier cannot be replaced.
  ASSERT_EQ(m.connectFromSpec(specifier), aErrNone);
  EXPECT_EQ(m.getModuleAddress(), 6);  // adopted from the link
  EXPECT_EQ(m.connectFromSpec(specifier), aErrBusy);
  EXPECT_EQ(m.setConfig(directOnly()), aErrMode);
  EXPECT_EQ(m.getLink()->setLinkSpecifier(specifier), aErrBusy);
  // After a disconnect, reconnect connects again without being given a specifier.
  ASSERT_EQ(m.disconnect(), aErrNone);
  EXPECT_FALSE(m.isConnected());
  EXPECT_EQ(m.reconnect(), aErrNone);
  EXPECT_TRUE(m.isConnected());
}

// The identity sets a serial but no address, and the link is connected directly rather than
// through the Module.
TEST(ModuleConnect, AModuleThatNeverAnswersItsAddressFailsNotReady) {
  modulesim::ModuleIdentity identity;
  identity.serial = 0x11223344;
  modulesim::TcpModule sim(identity);
  Module m(2, true, 0);
  ASSERT_EQ(m.setConfig(directOnly()), aErrNone);
  const linkSpec specifier = tcpSpecifier(identity.serial, sim.Port());
  ASSERT_EQ(m.getLink()->setLinkSpecifier(specifier), aErrNone);
  ASSERT_EQ(m.getLink()->connect(), aErrNone);
  // From here the simulator drops its magic answers, so the Module's reconnect never learns an
  // address and ends aErrNotReady instead of hanging or succeeding.
  sim.With([](modulesim::ModuleCore& core) { core.DropMagicAnswers(100); });
  ASSERT_EQ(m.disconnect(), aErrNone);
  EXPECT_EQ(m.reconnect(), aErrNotReady);
}

TEST(ModuleConnect, ModulesBehindARouterShareItsLinkAndGiveBackTheirOwnUse) {
  modulesim::ModuleIdentity identity;
  identity.serial = 0x5A5A0001;
  identity.address = 2;
  modulesim::TcpModule sim(identity);
  Module router(2, true, 0);
  ASSERT_EQ(router.setConfig(directOnly()), aErrNone);
  ASSERT_EQ(router.connectFromSpec(tcpSpecifier(identity.serial, sim.Port())), aErrNone);
  // The id is kept so the link's status can still be checked once the children are destroyed and
  // the router disconnects.
  const aLinkId id = router.getLink()->getLinkId();

  {
    // The child opens no link of its own; it takes the router's, so both report the same link id.
    Module child(6, false, 0);
    ASSERT_EQ(child.setConfig(directOnly()), aErrNone);
    ASSERT_EQ(child.connectThroughLinkModule(&router), aErrNone);
    EXPECT_EQ(child.getLink()->getLinkId(), id);
    EXPECT_EQ(child.getModuleAddress(), 6);
    EXPECT_EQ(child.connectThroughLinkModule(&router), aErrNone);  // already connected: nothing more
    Module second(8, false, 0);
    ASSERT_EQ(second.setConfig(directOnly()), aErrNone);
    ASSERT_EQ(second.connectThroughLinkModule(&router), aErrNone);
    EXPECT_EQ(second.disconnect(), aErrNone);
    EXPECT_EQ(second.disconnect(), aErrNone);  // a second release gives back nothing more
  }
  // Both children are gone; the router's own use still holds the link.
  EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);
  // The router still reaches the module over the shared link; only its own disconnect takes the
  // stream away.
  const uint8_t echo[] = {7, 7};
  EXPECT_EQ(router.debug(echo, sizeof echo), aErrNone);
  router.disconnect();
  EXPECT_EQ(aLink_GetStatus(id), LINK_NO_STREAM);

  // A router that has disconnected has no link to lend, so a new child fails with
  // aErrInitialization.
  Module orphan(6, false, 0);
  EXPECT_EQ(orphan.connectThroughLinkModule(&router), aErrInitialization);
}

// A child behind the router disconnecting must not take the router's stream filter with it.
TEST(ModuleConnect, TheRoutersStreamsOutliveItsChildrensConnections) {
  modulesim::ModuleIdentity identity;
  identity.serial = 0x5A5A0003;
  identity.address = 2;
  modulesim::TcpModule sim(identity);
  Module router(2, true, 0);
  ASSERT_EQ(router.setConfig(directOnly()), aErrNone);
  ASSERT_EQ(router.connectFromSpec(tcpSpecifier(identity.serial, sim.Port())), aErrNone);
  std::atomic<int> calls{0};
  // Each packet handed to the callback increments the counter passed as its reference; it returns
  // 0.
  const auto callback = [](const aPacket*, void* reference) -> uint8_t {
    ++*static_cast<std::atomic<int>*>(reference);
    return 0;
  };
  ASSERT_EQ(router.getLink()->registerStreamCallback(2, 10, 5, 0, true, callback, &calls), aErrNone);
  {
    Module child(6, false, 0);
    ASSERT_EQ(child.setConfig(directOnly()), aErrNone);
    ASSERT_EQ(child.connectThroughLinkModule(&router), aErrNone);
    ASSERT_EQ(child.disconnect(), aErrNone);
  }
  // This raw packet arrives only after the child has disconnected, so the callback seeing it once
  // shows the router's filter survived.
  const std::vector<uint8_t> sample{2, 17, 10, 5, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0};
  sim.With([&](modulesim::ModuleCore& core) { core.InjectRaw(sample); });
  EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }));
}

}  // namespace
}  // namespace objecttest
