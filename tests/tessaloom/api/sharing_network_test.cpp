// Link sharing beyond this host: a server that serves on the interface it was given and no
// other, a local one whose discovery takes nothing from the network, and, between two network
// namespaces joined by a veth pair, a client that finds a server on the other side by beacons,
// ignores forged beacons and reads the module through it.
#include <arpa/inet.h>
#include <czmq.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ModuleFixture.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "support/SimProgram.h"
#include "tessaloom/api/zBeaconInterface.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aMulticast.h"
#include "tessaloom/common/aServer.h"
#include "tessaloom/common/SharingBed.h"

namespace objecttest {
namespace {

uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

bool tcpConnects(uint32_t address, uint16_t port) { return sharingtest::TcpConnects(address, port); }

std::vector<linkSpec> discover(uint32_t interface) {
  std::vector<linkSpec> found;
  auto collect = [](const linkSpec* s, bool* accepted, void* ref) {
    static_cast<std::vector<linkSpec>*>(ref)->push_back(*s);
    *accepted = true;
    return true;
  };
  aDiscovery_EnumerateModules(AWEAVE, collect, &found, interface);
  return found;
}

// A beacon of the test's own on an interface, publishing what it is given.
struct Forger {
  Forger(const char* interface, const void* payload, size_t size) {
    zBeaconInterface_setAndLock(interface);
    beacon = zactor_new(zbeacon, nullptr);
    zsock_send(beacon, "si", "CONFIGURE", int(aSERVER_BEACON_PORT));
    char* host = zstr_recv(beacon);
    zstr_free(&host);
    zBeaconInterface_unlock();
    zsock_send(beacon, "sbi", "PUBLISH", payload, size, 50);
  }
  ~Forger() { zactor_destroy(&beacon); }
  zactor_t* beacon = nullptr;
};

TEST(SharingBeyondThisHost, ServesOnlyOnTheInterfaceItWasGiven) {
  if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  modulesim::ModuleIdentity who;
  who.serial = 0x0E7E0001;
  modulesim::TcpModule sim(who);
  aLinkId device = aLink_CreateTCPIP(who.serial, htonl(INADDR_LOOPBACK), sim.Port());
  ASSERT_NE(device, 0);
  {
    aServer* server = aServer_Create(device, ipv4("10.199.0.2"), false);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint16_t port = 0;
    uint32_t interface = 0;
    aServer_GetPort(server, &port);
    aServer_GetInterface(server, &interface);
    EXPECT_EQ(interface, ipv4("10.199.0.2"));
    EXPECT_TRUE(tcpConnects(ipv4("10.199.0.2"), port));
    EXPECT_FALSE(tcpConnects(htonl(INADDR_LOOPBACK), port));
    EXPECT_FALSE(tcpConnects(ipv4("10.199.0.1"), port));
    aServer_Destroy(&server);
    // Given up by the time the destroy returns: the next server may be given the same port.
    EXPECT_FALSE(tcpConnects(ipv4("10.199.0.2"), port));
  }
  {  // Beyond this host without an interface to serve on is this host only.
    aServer* server = aServer_Create(device, 0, false);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint16_t port = 0;
    uint32_t interface = 0;
    aServer_GetPort(server, &port);
    aServer_GetInterface(server, &interface);
    EXPECT_EQ(interface, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(tcpConnects(htonl(INADDR_LOOPBACK), port));
    EXPECT_FALSE(tcpConnects(ipv4("10.199.0.2"), port));
    aServer_Destroy(&server);
  }
  aLink_Destroy(&device);
}

// The local responder answers on loopback, so it takes requests from there alone: not sent to
// any address of the host, and not to its group through another interface, even when the host
// takes the group's datagrams there for some other socket.
TEST(SharingBeyondThisHost, TheLocalResponderTakesRequestsOnlyFromItsGroupOnLoopback) {
  if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  sharingtest::SharedModule shared;
  ASSERT_NE(shared.port, 0);
  const uint32_t group = htonl(aSERVER_LOCAL_GROUP);
  aMulticast* replies = aMulticast_Create(0, group, aSERVER_LOCAL_REPLY_PORT, false);
  constexpr uint16_t kBystanderPort = 9877;
  aMulticast* bystander = aMulticast_Create(ipv4("10.199.0.1"), group, kBystanderPort, false);
  aMulticast* throughNetwork = aMulticast_Create(ipv4("10.199.0.2"), group, aSERVER_LOCAL_REQUEST_PORT, true);
  aMulticast* toBystander = aMulticast_Create(ipv4("10.199.0.2"), group, kBystanderPort, true);
  aMulticast* onLoopback = aMulticast_Create(0, group, aSERVER_LOCAL_REQUEST_PORT, true);
  ASSERT_TRUE(replies && bystander && throughNetwork && toBystander && onLoopback);
  const uint8_t ask[] = {0xBA, 0xDC, 0xCD, 0xAB};
  uint8_t buffer[256];
  auto answered = [&] { return aMulticast_Receive(replies, buffer, sizeof buffer) == 128; };

  for (const char* address : {"127.0.0.1", "10.199.0.1", "10.199.0.2"}) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(aSERVER_LOCAL_REQUEST_PORT);
    to.sin_addr.s_addr = ipv4(address);
    EXPECT_EQ(sendto(fd, ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof ask));
    close(fd);
    EXPECT_FALSE(answered()) << "a request sent to " << address;
  }
  // The network carries the group's datagrams to this host (the bystander hears them)...
  ASSERT_EQ(aMulticast_Send(toBystander, ask, sizeof ask), ssize_t(sizeof ask));
  EXPECT_EQ(aMulticast_Receive(bystander, buffer, sizeof buffer), ssize_t(sizeof ask));
  // ...but not to the responder.
  ASSERT_EQ(aMulticast_Send(throughNetwork, ask, sizeof ask), ssize_t(sizeof ask));
  EXPECT_FALSE(answered()) << "a request to the group through the network interface";
  ASSERT_EQ(aMulticast_Send(onLoopback, ask, sizeof ask), ssize_t(sizeof ask));
  EXPECT_TRUE(answered());
  for (aMulticast** m : {&replies, &bystander, &throughNetwork, &toBystander, &onLoopback}) aMulticast_Destroy(m);
}

TEST(SharingAcrossNetwork, AClientFindsTheServerOnTheOtherHostByBeaconsAndReadsTheModule) {
  const char* peer = std::getenv("TESSALOOM_PEER_NETNS");
  if (peer == nullptr) GTEST_SKIP() << "runs only between its two network namespaces";
  SimProgram server({"serve", "--serial", "0E7E0002", "--build", "3141", "--version", "5.9.2", "--interface",
                     "10.199.0.2"},
                    SHARE_DEMO_BINARY, peer);
  ASSERT_NE(server.port, 0u) << server.line;

  // Beacons that are not a sharing server's, heard along with the real one.
  linkSpec serial{};
  serial.type = SERIAL;
  serial.serialNumber = 0x0E7E0002;
  std::strcpy(serial.t.serial.portName, "/dev/ttyS0");
  linkSpec unterminated{};
  unterminated.type = AWEAVE_TCPIP;
  unterminated.serialNumber = 0x0E7E0002;
  std::memset(unterminated.t.serial.portName, 'x', sizeof unterminated.t.serial.portName);
  const std::vector<uint8_t> shortOne(127, 5), longOne(200, 6);
  Forger f1("10.199.0.1", &serial, sizeof serial), f2("10.199.0.1", &unterminated, sizeof unterminated),
      f3("10.199.0.1", shortOne.data(), shortOne.size()), f4("10.199.0.1", longOne.data(), longOne.size());

  const std::vector<linkSpec> found = discover(ipv4("10.199.0.1"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].type, AWEAVE_TCPIP);
  EXPECT_EQ(found[0].serialNumber, 0x0E7E0002u);
  EXPECT_EQ(found[0].t.ip.ipAddress, ipv4("10.199.0.2"));
  EXPECT_EQ(found[0].t.ip.ipPort, server.port);

  aWeaveConfig config;
  config.allowFallback = false;
  config.loopbackOnly = false;
  config.serverInterface = ipv4("10.199.0.1");
  Module module(2, true, 0);
  ASSERT_EQ(module.setConfig(config), aErrNone);
  ASSERT_EQ(module.discoverAndConnect(AWEAVE, 0x0E7E0002), aErrNone);
  uint32_t build = 0;
  EXPECT_EQ(module.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 3141u);
  module.disconnect();

  const ProcessResult demo = RunProcess({SHARE_DEMO_BINARY, "find", "--interface", "10.199.0.1"});
  EXPECT_EQ(demo.status, 0) << demo.err;
  EXPECT_NE(demo.out.find("through the server at 10.199.0.2 port"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("build 3141, version 5.9.2"), std::string::npos) << demo.out;
  const auto [status, said] = server.Finish();
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
}  // namespace objecttest
