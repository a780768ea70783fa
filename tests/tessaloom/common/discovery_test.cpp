// Module discovery. The network cases multicast, so they run only inside network namespaces the
// test suite makes, one for each (the network_discovery_* entries of CTest), never on the
// machine's own interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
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

// A socket on the module's end, and where discovery replies go on the host's.
int reply_socket(sockaddr_in& to) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = ip(kModule);
  bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  to = sockaddr_in{};
  to.sin_family = AF_INET;
  to.sin_port = htons(aDISCOVERY_REPLY_PORT);
  to.sin_addr.s_addr = ip(kHost);
  return fd;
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

// Several modules looked for at once from one process (an update of several modules): every
// one is found, though all replies come to one port.
TEST_F(NetworkDiscovery, ModulesLookedForAtOnceAreEachFound) {
  constexpr uint32_t kSerials[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  std::vector<std::unique_ptr<modulesim::DiscoveryResponder>> modules;
  for (uint32_t i = 0; i < 4; ++i)
    modules.push_back(std::make_unique<modulesim::DiscoveryResponder>(module(kSerials[i], 4, 5), ip(kModule),
                                                                      uint16_t(5000 + i)));
  std::atomic<int> missed{0};
  std::vector<std::thread> lookers;
  for (const uint32_t serial : kSerials)
    lookers.emplace_back([&, serial] {
      for (int round = 0; round < 5; ++round) {
        linkSpec* found = aDiscovery_FindModule(TCPIP, serial, ip(kHost));
        if (found == nullptr || found->serialNumber != serial) ++missed;
        if (found != nullptr) aLinkSpec_Destroy(&found);
      }
    });
  for (std::thread& looker : lookers) looker.join();
  EXPECT_EQ(missed.load(), 0);
}

// A sender that keeps answering (or a flood of replies) cannot keep discovery listening; a
// datagram too short to name a serial number is no module; one module is listed once.
TEST_F(NetworkDiscovery, EndlessRepliesAreCutOffAndRepeatsListedOnce) {
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    sockaddr_in to{};
    const int fd = reply_socket(to);
    const uint8_t reply[16] = {1, 4, 0x88, 0x13, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 5, 0, 0, 0};
    const uint8_t stub[7] = {1, 4, 0x88, 0x13, 0x9A, 0x84, 0xF5};
    for (int i = 0; i < 60000 && !stop; ++i) {  // 60 s at most, far beyond any limit
      sendto(fd, i % 2 ? stub : reply, i % 2 ? sizeof stub : sizeof reply, 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
  });
  Found found;
  const auto started = std::chrono::steady_clock::now();
  const uint8_t accepted = aDiscovery_EnumerateModules(TCPIP, collect, &found, ip(kHost));
  const auto listened = std::chrono::steady_clock::now() - started;
  stop = true;
  sender.join();
  // Not a speed target: the sender would keep an unbounded listen going for a whole minute.
  EXPECT_LT(listened, std::chrono::seconds(40));
  EXPECT_EQ(accepted, 1);
  ASSERT_EQ(found.specifiers.size(), 1u);
  EXPECT_EQ(found.specifiers[0].serialNumber, 0x40F5849Au);
  EXPECT_EQ(found.specifiers[0].t.ip.ipPort, 5000u);
}

// The listen's time limit on its own: a module that answers again every half second, each
// time as a module not seen before, stays far below the datagram limit and always inside the
// two-second wait, yet cannot keep discovery going past the limit. Each module is still listed.
TEST_F(NetworkDiscovery, ASenderThatNeverFallsSilentIsCutOffByTime) {
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    sockaddr_in to{};
    const int fd = reply_socket(to);
    // 60 s of replies at most, in 10 ms steps so that the end of discovery ends it too.
    for (int step = 0; step < 6000 && !stop; ++step) {
      if (step % 50 == 0) {
        const uint32_t serial = 0x5E000000u + uint32_t(step / 50);
        const uint8_t reply[16] = {1, 4, 0x88, 0x13, uint8_t(serial), uint8_t(serial >> 8), uint8_t(serial >> 16),
                                   uint8_t(serial >> 24), 0, 0, 0, 0, 5, 0, 0, 0};
        sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
  });
  Found found;
  const auto started = std::chrono::steady_clock::now();
  const uint8_t accepted = aDiscovery_EnumerateModules(TCPIP, collect, &found, ip(kHost));
  const auto listened = std::chrono::steady_clock::now() - started;
  stop = true;
  sender.join();
  // Not a speed target: without the limit this sender keeps discovery listening for a minute.
  EXPECT_LT(listened, std::chrono::seconds(30));
  // Nor does it stop while replies keep coming in time.
  EXPECT_GE(listened, std::chrono::milliseconds(aDISCOVERY_LISTEN_LIMIT_MS - 1000));
  EXPECT_LT(found.specifiers.size(), aDISCOVERY_DATAGRAM_LIMIT);
  EXPECT_GE(found.specifiers.size(), 2u);
  EXPECT_EQ(size_t{accepted}, found.specifiers.size());
  // One a step, in order (the very first may come before discovery listens).
  for (size_t i = 1; i < found.specifiers.size(); ++i)
    EXPECT_EQ(found.specifiers[i].serialNumber, found.specifiers[0].serialNumber + i);
}

TEST(Discovery, RepliesTooShortToNameASerialNumberAreNoModule) {
  const uint8_t reply[16] = {1, 6, 0x89, 0x13, 0xEE, 0xF0, 0x81, 0x21, 0, 0, 0, 0, 9, 0, 0, 0};
  linkSpec specifier;
  EXPECT_FALSE(aDiscovery_ParseModuleReply(reply, 7, ip(kModule), &specifier));
  ASSERT_TRUE(aDiscovery_ParseModuleReply(reply, 8, ip(kModule), &specifier));
  EXPECT_EQ(specifier.serialNumber, 0x2181F0EEu);
  EXPECT_EQ(specifier.model, 0xFFu);  // no model byte in 8 bytes
  ASSERT_TRUE(aDiscovery_ParseModuleReply(reply, 16, ip(kModule), &specifier));
  EXPECT_EQ(specifier.model, 9u);
  EXPECT_EQ(specifier.module, 6u);
  EXPECT_EQ(specifier.t.ip.ipPort, 5001u);
  EXPECT_EQ(specifier.t.ip.ipAddress, ip(kModule));
}
