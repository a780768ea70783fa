// Discover-and-connect's fallback between the direct kinds and link sharing. Looking for
// sharing servers multicasts on loopback and finding modules on the network multicasts too, so
// these run only inside a network namespace of their own (CTest's discover_fallback_* entries).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "ModuleFixture.h"
#include "sim/DiscoveryResponder.h"
#include "support/Eventually.h"

namespace objecttest {
namespace {

// Where a sharing server in the first slot of this host takes discovery's requests.
const char kSharingGroup[] = "224.0.0.7";
constexpr uint16_t kFirstSlotRequestPort = 9850;
// The namespace's module end of its veth pair.
const char kModuleAddress[] = "10.199.0.2";

// Holds the first slot's request port as a sharing server would, so that a search for sharing
// servers on this host sends its request here; counts what arrives and answers nothing.
class SharingSlotWatcher {
 public:
  SharingSlotWatcher() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kFirstSlotRequestPort);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr(kSharingGroup);
    group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("cannot hold the first sharing slot");
    }
  }
  ~SharingSlotWatcher() { close(fd_); }
  SharingSlotWatcher(const SharingSlotWatcher&) = delete;
  SharingSlotWatcher& operator=(const SharingSlotWatcher&) = delete;

  // Requests that arrived since the last call.
  int Requests() {
    int count = 0;
    uint8_t buffer[64];
    while (recv(fd_, buffer, sizeof buffer, 0) >= 0) ++count;
    return count;
  }

  // A request as a sharing client sends it, to show that one would be seen.
  static void SendRequest() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kFirstSlotRequestPort);
    to.sin_addr.s_addr = inet_addr(kSharingGroup);
    const uint8_t request[] = {0xBA, 0xDC, 0xCD, 0xAB};
    sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
  }

 private:
  int fd_ = -1;
};

aWeaveConfig config(bool sharing, bool fallback) {
  aWeaveConfig c;
  c.sharingEnabled = sharing;
  c.allowFallback = fallback;
  return c;
}

struct DiscoverFallback : testing::Test {
  void SetUp() override {
    if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
    // The watcher sees a request when one is sent: its silence below means something.
    SharingSlotWatcher::SendRequest();
    ASSERT_TRUE(Eventually([&] { return watcher.Requests() == 1; }));
  }
  SharingSlotWatcher watcher;
};

// With sharing off, no sharing server is asked, whatever the kind asked for and the fallback:
// a module found nowhere is not found, and a sharing kind falls back to USB (none here).
TEST_F(DiscoverFallback, WithSharingOffNoSharingServerIsAsked) {
  struct Case {
    uint32_t type;
    bool fallback;
  };
  const Case cases[] = {{USB, true}, {TCPIP, true}, {AWEAVE, true}, {AWEAVE_TCPIP, false}, {USB, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", fallback " << c.fallback);
    Module m(2, true, 0);
    ASSERT_EQ(m.setConfig(config(false, c.fallback)), aErrNone);
    EXPECT_EQ(m.connect(c.type, 0x0BADF00D), aErrNotFound);
    EXPECT_FALSE(m.isConnected());
    EXPECT_EQ(watcher.Requests(), 0);
  }
}

// A module that is found but cannot be reached: without the fallback the connection's failure
// is the answer; with it, the sharing servers are asked once and their answer is the result, when
// sharing is on. With sharing off no sharing server is asked and the connection's failure stands.
TEST_F(DiscoverFallback, AModuleFoundButUnreachableAnswersWithTheFallbacksResult) {
  modulesim::ModuleIdentity identity;
  identity.serial = 0x7E57FA11;
  // Nothing listens on the port it names: the connection is refused.
  modulesim::DiscoveryResponder responder(identity, inet_addr(kModuleAddress), 9);
  struct Case {
    bool sharing;
    bool fallback;
    aErr expected;
  };
  const Case cases[] = {
      {false, false, aErrConnection},
      {false, true, aErrConnection},
      {true, false, aErrConnection},
      {true, true, aErrNotFound},  // the sharing servers' answer: no server has this module
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sharing " << c.sharing << ", fallback " << c.fallback);
    Module m(2, true, 0);
    ASSERT_EQ(m.setConfig(config(c.sharing, c.fallback)), aErrNone);
    EXPECT_EQ(m.connect(TCPIP, identity.serial), c.expected);
    EXPECT_FALSE(m.isConnected());
    // The sharing servers are asked once when the fallback goes to them, and never otherwise.
    EXPECT_EQ(watcher.Requests(), c.sharing && c.fallback ? 1 : 0);
  }
  EXPECT_GE(responder.Requests(), 4u);  // found anew for each (once through each interface)
}

}  // namespace
}  // namespace objecttest
