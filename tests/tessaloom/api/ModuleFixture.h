#pragma once
// A Module connected over TCP on loopback to a simulated module whose answers a test can add
// to: injected packets wait in the host's receive queue until a request looks for them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "sim/TcpModule.h"
#include "support/Eventually.h"
#include "tessaloom/api/Module.h"
#include "tessaloom/common/aLink.h"

namespace objecttest {

using Bytes = std::vector<uint8_t>;
using Marlovex::Tessaloom::aWeaveConfig;
using Marlovex::Tessaloom::Link;
using Marlovex::Tessaloom::Module;

inline linkSpec tcpSpecifier(uint32_t serial, uint16_t port) {
  linkSpec s{};
  s.type = TCPIP;
  s.serialNumber = serial;
  s.t.ip.ipAddress = htonl(0x7F000001);
  s.t.ip.ipPort = port;
  return s;
}

inline aWeaveConfig directOnly() {
  aWeaveConfig c;
  c.sharingEnabled = false;
  c.allowFallback = false;
  return c;
}

class ConnectedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    identity.serial = 0x40F5849A;
    identity.address = 4;
    sim = std::make_unique<modulesim::TcpModule>(identity);
    module = std::make_unique<Module>(2, true, 0);
    ASSERT_EQ(module->setConfig(directOnly()), aErrNone);
    ASSERT_EQ(module->connectFromSpec(tcpSpecifier(identity.serial, sim->Port())), aErrNone);
    ASSERT_EQ(module->getModuleAddress(), 4);
    ASSERT_EQ(aLink_PacketDebug_Enable(link().getLinkId()), aErrNone);
  }

  void TearDown() override {
    module.reset();
    sim.reset();
  }

  // A packet from the module, in wire form, as if it had answered.
  void inject(uint8_t address, const Bytes& payload) {
    Bytes wire(payload.size() + 2);
    wire[0] = address;
    wire[1] = uint8_t(payload.size());
    std::copy(payload.begin(), payload.end(), wire.begin() + 2);
    sim->With([&](modulesim::ModuleCore& core) { core.InjectRaw(wire); });
  }
  void inject(const Bytes& payload) { inject(identity.address, payload); }

  // Packets the module received that none of its own handlers took, in wire form.
  std::vector<Bytes> received() {
    return sim->With([](modulesim::ModuleCore& core) { return core.Received(); });
  }
  bool receivedAtLeast(size_t n) {
    return Eventually([&] { return received().size() >= n; });
  }

  Link& link() { return *module->getLink(); }

  // What the host sent to the module since the last call, in wire form; link upkeep (magic
  // packets, heartbeat answers) left out.
  std::vector<Bytes> sent() {
    std::vector<Bytes> packets;
    uint8_t direction = 0;
    uint8_t buffer[256];
    uint32_t length = sizeof buffer;
    while (aLink_PacketDebug_Read(link().getLinkId(), &direction, &length, buffer) == aErrNone) {
      const Bytes wire(buffer, buffer + length);
      length = sizeof buffer;
      if (direction != aPACKETLOG_TO_MODULE || wire.empty() || wire[0] == aPACKET_MAGIC_ADDRESS) continue;
      if (wire.size() == 4 && wire[2] == 0) continue;  // heartbeat answer
      packets.push_back(wire);
    }
    return packets;
  }

  modulesim::ModuleIdentity identity;
  std::unique_ptr<modulesim::TcpModule> sim;
  std::unique_ptr<Module> module;
};

}  // namespace objecttest
