// The link engine against the simulated module over each transport, with the faults a real
// module, cable or network brings.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/InProcessModule.h"
#include "sim/PtyModule.h"
#include "sim/TcpModule.h"
#include "support/Eventually.h"
#include "support/LinkEcho.h"
#include "support/LoopbackServer.h"
#include "tessaloom/common/aLink.h"
#include "tessaloom/common/aLinkRecord.h"

namespace {

// The magic packets one handshake costs: six are queued, the two answers end it, and the sync
// then drops those not yet written; a slow machine may need a second group.
bool one_handshake(size_t magic) { return magic >= 2 && magic <= 12; }

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using modulesim::ModuleCore;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 4;

int count_echoes(const aPacket* p, void* counter) {
  if (!IsEchoReply(p, nullptr)) return 0;
  ++*static_cast<std::atomic<int>*>(counter);
  return 1;
}

// Syncs, trying again while the module is still on its way back.
bool sync_within(aLinkId id, int tries) {
  for (int i = 0; i < tries; ++i)
    if (aLink_Sync(id) == aErrNone) return true;
  return false;
}

uint32_t build_of(aLinkId id) {
  const uint8_t request[] = {0x49, 0xFF};
  aPacket* p = aPacket_CreateWithData(kAddress, sizeof request, request);
  aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  aPacket* reply = aLink_AwaitPacket(id, 1000);
  uint32_t build = 0;
  if (reply != nullptr && reply->dataSize == 6 && reply->data[0] == 0x49)
    build = uint32_t{reply->data[2]} << 24 | uint32_t{reply->data[3]} << 16 | uint32_t{reply->data[4]} << 8 |
            reply->data[5];
  aPacket_Destroy(&reply);
  return build;
}

}  // namespace

TEST(LinkOverModule, InProcessStream) {
  modulesim::InProcessModule module;
  aLinkId id = aLink_Create(module.CreateStream());
  ASSERT_NE(id, 0);
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_EQ(build_of(id), 1300u);
  uint8_t address = 0, model = 0;
  EXPECT_EQ(engine::_aLink_GetModuleAddress(id, &address), aErrNone);
  EXPECT_EQ(address, kAddress);
  EXPECT_EQ(engine::_aLink_GetModel(id, address, &model), aErrNone);
  EXPECT_EQ(model, 5);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  EXPECT_EQ(module.With([](ModuleCore& c) { return c.ForceRoutes(); }), (std::vector<uint8_t>{1, 0}));
}

TEST(LinkOverModule, TcpLinksAreSharedAndCounted) {
  modulesim::TcpModule module;
  aLinkId first = aLink_CreateTCPIP(kSerial, kLoopback, module.Port());
  aLinkId second = aLink_CreateTCPIP(kSerial, kLoopback, module.Port());
  ASSERT_NE(first, 0);
  EXPECT_EQ(second, first);
  const aLinkId id = first;
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  // The module got its six magic packets, not a flood.
  EXPECT_PRED1(one_handshake, module.With([](ModuleCore& c) { return c.MagicPackets(); }));
  EXPECT_TRUE(Echoes(id, kAddress, 1));

  EXPECT_EQ(aLink_Destroy(&first), aErrNone);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);
  EXPECT_TRUE(Echoes(id, kAddress, 2));
  EXPECT_EQ(aLink_Destroy(&second), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), LINK_NO_STREAM);
  EXPECT_TRUE(Eventually([&] { return module.With([](ModuleCore& c) { return c.ForceRoutes(); }) ==
                                      std::vector<uint8_t>{1, 0}; }));
  EXPECT_EQ(module.Connections(), 1u);
}

TEST(LinkOverModule, TcpSegmentsOfAnySize) {
  for (auto mode : {modulesim::TcpModule::Segmenting::OneByte, modulesim::TcpModule::Segmenting::Coalesced}) {
    modulesim::TcpModule module;
    module.SetSegmenting(mode);
    aLinkId id = aLink_CreateTCPIP(kSerial, kLoopback, module.Port());
    ASSERT_NE(id, 0);
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_TRUE(Echoes(id, kAddress, 3));
    EXPECT_EQ(build_of(id), 1300u);
    aLink_Destroy(&id);
  }
}

TEST(LinkOverModule, HandshakeFaults) {
  modulesim::TcpModule module;
  aLinkId id = aLink_CreateTCPIP(kSerial, kLoopback, module.Port());
  ASSERT_NE(id, 0);
  // Answers that never come twice from one address never bring the link into step.
  module.With([](ModuleCore& c) { c.SetWrongSecondAddress(true); });
  EXPECT_EQ(aLink_Sync(id), aErrNotReady);
  // Lost answers are asked for again.
  module.With([](ModuleCore& c) {
    c.SetWrongSecondAddress(false);
    c.DropMagicAnswers(6);
  });
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_TRUE(Echoes(id, kAddress, 4));
  aLink_Destroy(&id);
}

// Magic answers that come late still bring the link into step. Until they come the host asks
// again at most once a resync interval (100 ms), six magic packets at a time: answers within
// the interval cost one group, answers later than it a group per interval waited, no flood.
TEST(LinkOverModule, LateMagicAnswersStillBringTheLinkIntoStep) {
  // Each transport: how to make the link, and how to reach the module's core.
  struct Transport {
    std::string name;
    std::function<aLinkId()> create;
    std::function<size_t(const std::function<size_t(ModuleCore&)>&)> with;
  };
  for (const int delayMs : {60, 350}) {
    modulesim::InProcessModule inProcess;
    modulesim::TcpModule tcp;
    modulesim::PtyModule pty;
    const std::vector<Transport> transports = {
        {"in-process", [&] { return aLink_Create(inProcess.CreateStream()); }, [&](const auto& f) { return inProcess.With(f); }},
        {"tcp", [&] { return aLink_CreateTCPIP(kSerial, kLoopback, tcp.Port()); }, [&](const auto& f) { return tcp.With(f); }},
        {"pty", [&] { return aLink_CreateSerial(kSerial, pty.Path().c_str(), 115200); },
         [&](const auto& f) { return pty.With(f); }},
    };
    for (const Transport& transport : transports) {
      SCOPED_TRACE(transport.name + ", answers " + std::to_string(delayMs) + " ms late");
      transport.with([&](ModuleCore& c) {
        c.DelayMagicAnswers(delayMs);
        return size_t{0};
      });
      aLinkId id = transport.create();
      ASSERT_NE(id, 0);
      const auto start = Clock::now();
      EXPECT_EQ(aLink_Sync(id), aErrNone);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      const size_t magic = transport.with([](ModuleCore& c) { return c.MagicPackets(); });
      EXPECT_EQ(magic % 6, 0u) << "whole groups: " << magic;
      if (delayMs < 100) {
        EXPECT_PRED1(one_handshake, magic);
      } else {
        EXPECT_GE(magic, 12u) << "asked again while the answers were on their way";
      }
      EXPECT_LE(magic, 6u * size_t(took / 100 + 2)) << "no flood in " << took << " ms";
      EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);
      EXPECT_TRUE(Echoes(id, kAddress, 12));
      EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
  }
}

TEST(LinkOverModule, BackToRunningAfterGarbageAResetAndAVanishedModule) {
  modulesim::TcpModule module;
  aLinkId id = aLink_CreateTCPIP(kSerial, kLoopback, module.Port());
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);

  module.With([](ModuleCore& c) { c.InjectRaw({0x05, 0x03, 0x01, 0x02, 0x03}); });
  EXPECT_TRUE(Eventually([&] { return aLink_GetStatus(id) == LINK_RUNNING && Echoes(id, kAddress, 5); }));

  module.ResetConnection();
  EXPECT_TRUE(Eventually([&] { return module.Connections() == 2; }));
  EXPECT_TRUE(sync_within(id, 3));
  EXPECT_TRUE(Echoes(id, kAddress, 6));

  module.Vanish(600);
  EXPECT_TRUE(Eventually([&] { return module.Connections() == 3; }));
  EXPECT_TRUE(sync_within(id, 3));
  EXPECT_TRUE(Echoes(id, kAddress, 7));
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST(LinkOverModule, TcpResetReconnectsAndKeepsTheUsersSettings) {
  auto owned = std::make_unique<modulesim::TcpModule>();
  modulesim::TcpModule& module = *owned;
  aLinkId id = aLink_CreateTCPIP(kSerial, kLoopback, module.Port());
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
  ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
  std::atomic<int> taken{0};
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, count_echoes, &taken), aErrNone);  // takes every echo

  EXPECT_EQ(aLink_Reset(id), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);
  EXPECT_TRUE(aLink_GetRecord(id)->pooled) << "pooled writes survived the reset";
  EXPECT_TRUE(Eventually([&] { return module.Connections() == 2; }));
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_FALSE(Echoes(id, kAddress, 8));
  EXPECT_TRUE(Eventually([&] { return taken > 0; })) << "the filter survived the reset";
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
  EXPECT_TRUE(Echoes(id, kAddress, 9));
  uint8_t direction = 0, bytes[255];
  uint32_t length = sizeof bytes;
  EXPECT_EQ(aLink_PacketDebug_Read(id, &direction, &length, bytes), aErrNone) << "the log survived the reset";

  // A module that is gone for good: the link reports that it has no stream.
  owned.reset();
  EXPECT_NE(aLink_Reset(id), aErrNone);
  EXPECT_EQ(aLink_GetStatus(id), LINK_NO_STREAM);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST(LinkOverModule, SerialLinkSpeaksCobsFrames) {
  modulesim::PtyModule module;
  EXPECT_EQ(aLink_CreateSerial(kSerial, module.Path().c_str(), 1200), 0);
  aLinkId id = aLink_CreateSerial(kSerial, module.Path().c_str(), 115200);
  ASSERT_NE(id, 0);
  EXPECT_EQ(module.HostSpeed(), 115200u);
  // Every encoded byte reads as "nothing yet": the handshake must still complete.
  EXPECT_EQ(aLink_Sync(id), aErrNone);
  EXPECT_PRED1(one_handshake, module.With([](ModuleCore& c) { return c.MagicPackets(); }));
  EXPECT_TRUE(Echoes(id, kAddress, 10));

  module.With([](ModuleCore& c) { c.SendHeartbeat(1); });
  EXPECT_TRUE(Eventually([&] { return module.With([](ModuleCore& c) { return c.HeartbeatAnswers(); }) ==
                                      std::vector<uint8_t>{3}; }));
  // Broken frames are thrown away whole; the link finds its step again by itself.
  module.CorruptNextFrameCrc();
  module.With([](ModuleCore& c) { c.Emit(1); });
  module.InjectFrameBytes(std::vector<uint8_t>(40, 0x11));
  module.InjectFrameBytes({0x00});
  EXPECT_TRUE(Eventually([&] { return aLink_GetStatus(id) == LINK_RUNNING && Echoes(id, kAddress, 11); }));
  // What callers see is at most the answers to the handshake's spare magic packets.
  while (aPacket* p = aLink_GetPacket(id)) {
    EXPECT_EQ(p->dataSize, 0) << "nothing of the broken frames reached a caller";
    aPacket_Destroy(&p);
  }
  EXPECT_EQ(module.BadFrames(), 0u);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// A serial port cannot be opened again by the engine: a reset is refused and touches nothing,
// neither the port (the module sees no route release and no new route) nor the user's settings.
TEST(LinkOverModule, ASerialLinkCannotBeResetAndStaysAsItWas) {
  modulesim::PtyModule module;
  aLinkId id = aLink_CreateSerial(kSerial, module.Path().c_str(), 115200);
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
  ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
  std::atomic<int> taken{0};
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, count_echoes, &taken), aErrNone);

  EXPECT_EQ(aLink_Reset(id), aErrParam);
  EXPECT_EQ(aLink_GetStatus(id), LINK_RUNNING);
  EXPECT_TRUE(aLink_GetRecord(id)->pooled);
  EXPECT_FALSE(Echoes(id, kAddress, 13));
  EXPECT_TRUE(Eventually([&] { return taken == 1; })) << "the filter is still the user's";
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
  EXPECT_TRUE(Echoes(id, kAddress, 14));
  uint8_t direction = 0, bytes[255];
  uint32_t length = sizeof bytes;
  EXPECT_EQ(aLink_PacketDebug_Read(id, &direction, &length, bytes), aErrNone);
  EXPECT_EQ(module.With([](ModuleCore& c) { return c.ForceRoutes(); }), std::vector<uint8_t>{1})
      << "the link was never stopped and started again";
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// A TCP peer that never answers the connect (a full accept queue drops it unanswered) makes no
// link, and says so within seconds instead of after the kernel's two minutes of retries.
TEST(LinkOverModule, ATcpModuleThatNeverAnswersTheConnectIsGivenUpWithinSeconds) {
  UnansweredListener silent;
  auto made = std::make_shared<std::atomic<aLinkId>>(-1);
  const auto start = Clock::now();
  std::thread([made, port = silent.Port()] { *made = aLink_CreateTCPIP(kSerial, kLoopback, port); }).detach();
  ASSERT_TRUE(Eventually([&] { return made->load() != -1; }, 20s)) << "still connecting after 20 s";
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(made->load(), 0);
}

TEST(LinkOverModule, ASerialPortThatHangsUpIsAnError) {
  auto module = std::make_unique<modulesim::PtyModule>();
  aLinkId id = aLink_CreateSerial(kSerial, module->Path().c_str(), 115200);
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  module.reset();  // the adapter is pulled out
  EXPECT_TRUE(Eventually([&] { return aLink_GetStatus(id) == LINK_IO_ERROR; }));
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST(LinkOverModule, ManyPacketsUnasked) {
  modulesim::TcpModule module;
  aLinkId id = aLink_CreateTCPIP(kSerial, kLoopback, module.Port());
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);
  module.With([](ModuleCore& c) { c.Emit(500); });
  uint32_t expected = 0;
  while (expected < 500) {
    aPacket* p = aLink_AwaitPacket(id, 2000);
    if (p == nullptr) break;
    const uint32_t sequence = uint32_t{p->data[1]} << 16 | uint32_t{p->data[2]} << 8 | p->data[3];
    EXPECT_EQ(sequence, expected) << "in order, none lost";
    EXPECT_EQ(p->data[0], ModuleCore::kEmitCommand);
    aPacket_Destroy(&p);
    ++expected;
  }
  EXPECT_EQ(expected, 500u);
  aLink_Destroy(&id);
}
