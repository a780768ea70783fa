/*
 * Checks a ModuleCore acting as a router: I2C command 8 on bus 0, where writes succeed only at a
 * child's address and reads give back the last written bytes, and forwarding of packets to
 * children while routing is on. Router builds a core at address 2 with two children, and Send
 * feeds one wire packet in and returns everything queued for output. Routing is switched by the
 * route-to-me option or by force-route packets, and AddChild throws on addresses it cannot use.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "sim/ModuleCore.h"

using modulesim::ModuleCore;
using modulesim::ModuleIdentity;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kRouter = 2;

ModuleIdentity Module(uint8_t address, uint32_t serial, uint8_t model) {
  ModuleIdentity id;
  id.address = address;
  id.serial = serial;
  id.model = model;
  // The build is the serial's low 16 bits, so a child's build reply ends in two bytes of its
  // serial, as 0x33 0x33 below.
  id.build = serial & 0xFFFF;
  return id;
}

// A router at address 2 with children at 0x20 and 0x3A.
struct Router {
  ModuleCore core{Module(kRouter, 0x11111111, 4)};
  Router() {
    core.AddChild(Module(0x20, 0x22222222, 13));
    core.AddChild(Module(0x3A, 0x33333333, 14));
  }
  Bytes Send(const Bytes& wire) {
    core.Receive(wire.data(), wire.size());
    return core.TakeOutput();
  }
};

}  // namespace

// I2C write payload: 8, bus, address, byte count, speed, data. Success replies 8, bus, address, 0,
// 0; failures end in an error byte: 0x83 nobody there, the router itself included, 0x82 speed 4,
// 0x9A bus 1. Payload {8, 0, 1, x} sets the pull-up to x.
TEST(ModuleRouter, WritesReachOnlyTheAddressesWhereAChildAnswers) {
  Router r;
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"write to a child", {kRouter, 7, 8, 0, 0x20, 2, 3, 0, 0}, {kRouter, 5, 8, 0, 0x20, 0, 0}},
      {"write to the other child", {kRouter, 7, 8, 0, 0x3A, 2, 3, 0, 0}, {kRouter, 5, 8, 0, 0x3A, 0, 0}},
      {"write to an empty address", {kRouter, 7, 8, 0, 0x22, 2, 3, 0, 0}, {kRouter, 5, 8, 0, 0x22, 0, 0x83}},
      {"write to the router's own address", {kRouter, 7, 8, 0, kRouter, 2, 3, 0, 0}, {kRouter, 5, 8, 0, 2, 0, 0x83}},
      {"speed out of range", {kRouter, 7, 8, 0, 0x20, 2, 4, 0, 0}, {kRouter, 5, 8, 0, 0x20, 0, 0x82}},
      {"a bus the module does not have", {kRouter, 7, 8, 1, 0x20, 2, 3, 0, 0}, {kRouter, 5, 8, 1, 0x20, 0, 0x9A}},
      {"pull-up on", {kRouter, 4, 8, 0, 1, 1}, {kRouter, 5, 8, 0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.Send(c.request), c.reply);
  }
  EXPECT_TRUE(r.core.I2C().Pullup());
  // Each attempted write is logged by address, the refused ones included.
  EXPECT_EQ(r.core.I2C().Writes(), (Bytes{0x20, 0x3A, 0x22, kRouter, 0x20, 0x20}));
  EXPECT_TRUE(r.core.Received().empty());
  EXPECT_EQ(r.Send({kRouter, 4, 8, 0, 1, 0}), (Bytes{kRouter, 5, 8, 0, 1, 0, 0}));
  EXPECT_FALSE(r.core.I2C().Pullup());
}

// A read at 0x21 returns what the write to 0x20 left: 5 bytes from 3 written are padded with
// zeros, 2 are cut short; 0x3B, never written, reads zeros; a count of 24 fails with 0x8E.
TEST(ModuleRouter, ReadsGiveBackWhatTheLastWriteLeftPaddedWithZeros) {
  Router r;
  EXPECT_EQ(r.Send({kRouter, 8, 8, 0, 0x20, 3, 1, 0xA1, 0xA2, 0xA3}), (Bytes{kRouter, 5, 8, 0, 0x20, 0, 0}));
  EXPECT_EQ(r.Send({kRouter, 5, 8, 0, 0x21, 5, 1}), (Bytes{kRouter, 10, 8, 0, 0x21, 5, 0, 0xA1, 0xA2, 0xA3, 0, 0}));
  EXPECT_EQ(r.Send({kRouter, 5, 8, 0, 0x21, 2, 1}), (Bytes{kRouter, 7, 8, 0, 0x21, 2, 0, 0xA1, 0xA2}));
  EXPECT_EQ(r.Send({kRouter, 5, 8, 0, 0x3B, 1, 1}), (Bytes{kRouter, 6, 8, 0, 0x3B, 1, 0, 0}));
  EXPECT_EQ(r.Send({kRouter, 5, 8, 0, 0x23, 1, 1}), (Bytes{kRouter, 5, 8, 0, 0x23, 0, 0x83}));
  EXPECT_EQ(r.Send({kRouter, 5, 8, 0, 0x21, 24, 1}), (Bytes{kRouter, 5, 8, 0, 0x21, 0, 0x8E}));
  // The speed byte of the last transfer, 1, is kept.
  EXPECT_EQ(r.core.I2C().Speed(), 1);
}

TEST(ModuleRouter, RoutesPacketsToItsChildrenOnlyWhileRoutingIsOn) {
  Router r;
  const Bytes serialOfFirst{0x20, 3, 3, 0x49, 0x20};
  const Bytes serialOfSecond{0x3A, 3, 3, 0x49, 0x20};
  EXPECT_TRUE(r.Send(serialOfFirst).empty());
  // Without routing the child's packet gets no reply and is kept in Received.
  EXPECT_EQ(r.core.Received(), std::vector<Bytes>{serialOfFirst});

  // Setting system option 20 (route-to-me) to 1 turns routing on; 0 turns it off below.
  EXPECT_EQ(r.Send({kRouter, 4, 3, 0x94, 0x20, 1}), (Bytes{kRouter, 3, 3, 0xD4, 0}));  // route-to-me 1
  EXPECT_TRUE(r.core.Routing());
  EXPECT_EQ(r.Send(serialOfFirst), (Bytes{0x20, 7, 3, 9, 0, 0x22, 0x22, 0x22, 0x22}));
  EXPECT_EQ(r.Send(serialOfSecond), (Bytes{0x3A, 7, 3, 9, 0, 0x33, 0x33, 0x33, 0x33}));
  // Children know who they are and whom they sit behind.
  EXPECT_EQ(r.Send({0x3A, 3, 3, 0x41, 0x20, 0x3A, 3, 3, 0x42, 0x20, 0x3A, 2, 0x49, 0xFF}),
            (Bytes{0x3A, 4, 3, 1, 0, 0x3A, 0x3A, 4, 3, 2, 0, kRouter, 0x3A, 6, 0x49, 0xFF, 0, 0, 0x33, 0x33}));
  // The router's own traffic stays its own.
  EXPECT_EQ(r.Send({0xAD, 0}), (Bytes{kRouter, 0}));
  // Packets for the router's own address are still answered by the router itself.
  EXPECT_EQ(r.Send({kRouter, 3, 3, 0x49, 0x20}), (Bytes{kRouter, 7, 3, 9, 0, 0x11, 0x11, 0x11, 0x11}));
  EXPECT_TRUE(r.Send({0x22, 3, 3, 0x49, 0x20}).empty());  // nobody there
  // The magic packet was answered by the router, so the child counted none.
  EXPECT_EQ(r.core.Child(0x20)->MagicPackets(), 0u);

  EXPECT_EQ(r.Send({kRouter, 4, 3, 0x94, 0x20, 0}), (Bytes{kRouter, 3, 3, 0xD4, 0}));  // route-to-me 0
  EXPECT_FALSE(r.core.Routing());
  EXPECT_TRUE(r.Send(serialOfSecond).empty());
  // Three unanswered packets are kept: the first, the one for 0x22 and the last.
  EXPECT_EQ(r.core.Received().size(), 3u);
}

TEST(ModuleRouter, ForceRoutePacketsSwitchRoutingToo) {
  Router r;
  const Bytes modelOfSecond{0x3A, 3, 3, 0x48, 0x20};
  // The force-route packet {0xAF, 1, 1} gets no reply but switches routing on, as the route-to-me
  // get then shows.
  EXPECT_TRUE(r.Send({0xAF, 1, 1}).empty());
  EXPECT_TRUE(r.core.Routing());
  EXPECT_EQ(r.Send({kRouter, 3, 3, 0x54, 0x20}), (Bytes{kRouter, 4, 3, 20, 0, 1}));
  EXPECT_EQ(r.Send(modelOfSecond), (Bytes{0x3A, 4, 3, 8, 0, 14}));
  // What a child sends unasked comes out through the router while it routes.
  r.core.Child(0x20)->SendHeartbeat(1);
  EXPECT_TRUE(r.core.HasOutput());
  EXPECT_EQ(r.core.TakeOutput(), (Bytes{0x20, 2, 0, 1}));
  EXPECT_TRUE(r.Send({0xAF, 1, 0}).empty());
  EXPECT_FALSE(r.core.Routing());
  EXPECT_TRUE(r.Send(modelOfSecond).empty());
  // ForceRoutes logs each force-route value in the order received.
  EXPECT_EQ(r.core.ForceRoutes(), (Bytes{1, 0}));
}

TEST(ModuleRouter, RefusesChildrenItCannotAddress) {
  ModuleCore core(Module(kRouter, 1, 4));
  core.AddChild(Module(0x20, 2, 13));
  // Refused in turn: address 0, an odd address, the router's own and a duplicate of an existing
  // child.
  for (const uint8_t address : {uint8_t(0), uint8_t(0x21), kRouter, uint8_t(0x20)}) {
    SCOPED_TRACE(int(address));
    EXPECT_THROW(core.AddChild(Module(address, 3, 13)), std::invalid_argument);
  }
  EXPECT_EQ(core.ChildCount(), 1u);
  // AddChild sets the child's routerAddress to the router's address.
  EXPECT_EQ(core.Child(0x20)->Identity().routerAddress, kRouter);
  EXPECT_EQ(core.Child(0x22), nullptr);
}
