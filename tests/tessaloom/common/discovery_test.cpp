// Module discovery. The network cases multicast, so they run only inside a network namespace
// the test suite makes for them (the network_discovery entry of CTest), never on the machine's
// own interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "sim/DiscoveryResponder.h"
#include "tessaloom/common/aDiscovery.h"

namespace {

struct Found {
  std::vector<linkSpec> specifiers;
  bool takeAll = true;
  bool stopAfterFirst = false;
};

bool collect(const linkSpec* specifier, bool* accepted, void* reference) {
  auto* found = static_cast<Found*>(reference);
  found->specifiers.push_back(*specifier);
  *accepted = found->takeAll;
  return !found->stopAfterFirst;
}

uint32_t ip(const char* dotted) { return inet_addr(dotted); }

// The addresses the namespace wrapper gives its two ends of a veth pair.
const char kHost[] = "10.199.0.1";
const char kModule[] = "10.199.0.2";

modulesim::ModuleIdentity module(uint32_t serial, uint8_t address, uint8_t model) {
  modulesim::ModuleIdentity id;
  id.serial = serial;
  id.address = address;
  id.model = model;
  return id;
}

struct NetworkDiscovery : testing::Test {
  void SetUp() override {
    if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  }
};

}  // namespace

TEST(Discovery, KindsWithoutDiscoveryFindNothing) {
  Found found;
  EXPECT_EQ(aDiscovery_EnumerateModules(SERIAL, collect, &found, 0), 0);
  EXPECT_EQ(aDiscovery_EnumerateModules(99, collect, &found, 0), 0);
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, &found, 0), 0);
  EXPECT_TRUE(found.specifiers.empty());
  EXPECT_EQ(aDiscovery_FindModule(SERIAL, 0x1234, 0), nullptr);
}

TEST(Discovery, InterfaceText) {
  char text[16];
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ip("10.1.2.3"), text, 15), 0u);
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ip("10.1.2.3"), text, 16), 8u);
  EXPECT_STREQ(text, "10.1.2.3");
  uint32_t addresses[8];
  const size_t count = aDiscovery_GetIPv4Interfaces(addresses, 8);
  bool loopback = false;
  for (size_t i = 0; i < count; ++i) loopback = loopback || addresses[i] == ip("127.0.0.1");
  EXPECT_TRUE(loopback);
}

TEST_F(NetworkDiscovery, RepliesBecomeLinkSpecs) {
  modulesim::DiscoveryResponder full(module(0x40F5849A, 4, 5), ip(kModule), 5000);
  Found found;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &found, ip(kHost)), 1);
  ASSERT_EQ(found.specifiers.size(), 1u);
  const linkSpec& s = found.specifiers[0];
  EXPECT_EQ(s.type, TCPIP);
  EXPECT_EQ(s.serialNumber, 0x40F5849Au);
  EXPECT_EQ(s.routerSerialNumber, 0x40F5849Au);
  EXPECT_EQ(s.module, 4u);
  EXPECT_EQ(s.router, 4u);
  EXPECT_EQ(s.model, 5u);
  EXPECT_EQ(s.t.ip.ipPort, 5000u);
  EXPECT_EQ(s.t.ip.ipAddress, ip(kModule));
  EXPECT_EQ(full.Requests(), 1u);
}

TEST_F(NetworkDiscovery, AShortReplyHasNoModel) {
  modulesim::DiscoveryResponder brief(module(0x2181F0EE, 6, 9), ip(kModule), 5001, 12);
  Found found;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &found, ip(kHost)), 1);
  ASSERT_EQ(found.specifiers.size(), 1u);
  EXPECT_EQ(found.specifiers[0].model, 0xFFu);
  EXPECT_EQ(found.specifiers[0].serialNumber, 0x2181F0EEu);
}

TEST_F(NetworkDiscovery, FindingOneModuleAndStoppingEarly) {
  modulesim::DiscoveryResponder a(module(0x11111111, 4, 5), ip(kModule), 5000);
  // Every interface: the module may answer more than once, and is still found.
  linkSpec* specifier = aDiscovery_FindModule(TCPIP, 0x11111111, 0);
  ASSERT_NE(specifier, nullptr);
  EXPECT_EQ(specifier->t.ip.ipAddress, ip(kModule));
  aLinkSpec_Destroy(&specifier);
  EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x22222222, ip(kHost)), nullptr);
  linkSpec* first = aDiscovery_FindFirstModule(TCPIP, ip(kHost));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->serialNumber, 0x11111111u);
  aLinkSpec_Destroy(&first);

  Found found;
  found.stopAfterFirst = true;
  found.takeAll = false;
  EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &found, 0), 0);
  EXPECT_EQ(found.specifiers.size(), 1u);
}
