#pragma once
// A sharing server over a simulated module's TCP link, and raw ZeroMQ clients that speak to it
// frame by frame, for tests that check the bytes each client gets. Servers answer discovery by
// multicast, so these tests run only inside their network namespace.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/TcpModule.h"
#include "support/Eventually.h"
#include "tessaloom/common/aLink.h"
#include "tessaloom/common/aServer.h"

namespace sharingtest {

using Bytes = std::vector<uint8_t>;

inline bool InNamespace() { return std::getenv("TESSALOOM_TEST_NETNS") != nullptr; }
#define REQUIRE_NAMESPACE() \
  if (!sharingtest::InNamespace()) GTEST_SKIP() << "runs only inside its network namespace"

inline uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Whether a TCP connection to the address and port is taken.
inline bool TcpConnects(uint32_t address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  const bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (fd >= 0) close(fd);
  return connected;
}

// address, length, payload.
inline Bytes Packet(uint8_t address, const Bytes& payload) {
  Bytes wire{address, uint8_t(payload.size())};
  wire.insert(wire.end(), payload.begin(), payload.end());
  return wire;
}

// A client that sends and takes raw frames.
class RawClient {
 public:
  explicit RawClient(uint16_t port, uint32_t address = Loopback(), const char* identity = nullptr) {
    socket_ = zsock_new(ZMQ_DEALER);
    zsock_set_linger(socket_, 0);
    if (identity != nullptr) zsock_set_identity(socket_, identity);
    in_addr a{};
    a.s_addr = address;
    zsock_connect(socket_, "tcp://%s:%u", inet_ntoa(a), unsigned{port});
  }
  ~RawClient() { zsock_destroy(&socket_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(const Bytes& frame) {
    zframe_t* f = zframe_new(frame.data(), frame.size());
    zframe_send(&f, socket_, 0);
    zframe_destroy(&f);
  }
  // The next frame within the wait, or none.
  std::optional<Bytes> Receive(int waitMs = 3000) {
    zsock_set_rcvtimeo(socket_, waitMs);
    zframe_t* f = zframe_recv(socket_);
    if (f == nullptr) return std::nullopt;
    Bytes b(zframe_data(f), zframe_data(f) + zframe_size(f));
    zframe_destroy(&f);
    return b;
  }
  // Sends the request and answers the reply it gets (empty when none came).
  Bytes Ask(const Bytes& frame, int waitMs = 3000) {
    Send(frame);
    return Receive(waitMs).value_or(Bytes{});
  }
  zsock_t* Socket() { return socket_; }

 private:
  zsock_t* socket_ = nullptr;
};

// A simulated module on TCP, the device link to it, and a started local-only server on it
// that knows the module.
struct SharedModule {
  explicit SharedModule(modulesim::ModuleIdentity who = Identity()) : identity(who), sim(who) {
    device = aLink_CreateTCPIP(identity.serial, Loopback(), sim.Port());
    // The link's start sends the module a route of its own; a test that counts routes counts
    // from after it.
    Eventually([&] { return sim.With([](modulesim::ModuleCore& c) { return !c.ForceRoutes().empty(); }); });
    server = aServer_Create(device, 0, true);
    if (server == nullptr || aServer_Start(server) != aErrNone) return;
    aServer_GetPort(server, &port);
    aServer_SetModuleAddress(server, identity.address);
    aServer_SetModel(server, identity.model);
  }
  ~SharedModule() {
    if (server != nullptr) aServer_Destroy(&server);
    if (device != 0) aLink_Destroy(&device);
  }
  static modulesim::ModuleIdentity Identity() {
    modulesim::ModuleIdentity i;
    i.serial = 0x51A4ED01;
    i.address = 4;
    i.model = 9;
    return i;
  }
  // What the module received that its own handlers did not take, in wire form.
  std::vector<Bytes> Received() {
    return sim.With([](modulesim::ModuleCore& core) { return core.Received(); });
  }

  modulesim::ModuleIdentity identity;
  modulesim::TcpModule sim;
  aLinkId device = 0;
  aServer* server = nullptr;
  uint16_t port = 0;
};

}  // namespace sharingtest
