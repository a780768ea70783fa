// On a TCP link a caller awaiting a reply reads the socket itself. What arrives meanwhile is
// handled as the receive thread would handle it, the receive thread reads again once callers
// stop, and a user filter always runs on the receive thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/TcpModule.h"
#include "support/Eventually.h"
#include "tessaloom/common/aLink.h"

namespace {

using namespace std::chrono_literals;
constexpr uint8_t kAddress = 4;

aPacket* build_request() {
  const uint8_t request[] = {0x49, 0xFF};
  return aPacket_CreateWithData(kAddress, sizeof request, request);
}

struct Filtered {
  std::atomic<int> seen{0};
  std::atomic<bool> onCaller{false};
  std::thread::id caller;
};

int note_thread(const aPacket* p, void* reference) {
  auto* f = static_cast<Filtered*>(reference);
  if (p->dataSize == 1 && p->data[0] == 0x77) {
    ++f->seen;
    if (std::this_thread::get_id() == f->caller) f->onCaller = true;
  }
  return 0;
}

int is_0x77(const aPacket* p, void*) { return p->dataSize == 1 && p->data[0] == 0x77; }

}  // namespace

TEST(LinkCallerReads, WhatComesWhileACallerWaitsIsHandledAndTheReceiveThreadReadsAfterwards) {
  modulesim::TcpModule module;
  aLinkId id = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), module.Port());
  ASSERT_NE(id, 0);
  ASSERT_EQ(aLink_Sync(id), aErrNone);

  // The build reply comes late; a heartbeat and an unasked packet come while the caller waits.
  module.With([](modulesim::ModuleCore& c) { c.DelayBuildReply(400); });
  aPacket* request = build_request();
  ASSERT_EQ(aLink_PutPacket(id, request), aErrNone);
  aPacket_Destroy(&request);
  std::thread unasked([&] {
    std::this_thread::sleep_for(100ms);
    module.With([](modulesim::ModuleCore& c) {
      c.SendHeartbeat(0);
      c.InjectRaw({kAddress, 1, 0x77});
    });
  });
  aPacket* reply = aLink_AwaitFirst(id, [](const aPacket* p, void*) { return p->dataSize == 6 && p->data[0] == 0x49 ? 1 : 0; },
                                    nullptr, 5000);
  unasked.join();
  ASSERT_NE(reply, nullptr);
  aPacket_Destroy(&reply);
  EXPECT_TRUE(Eventually([&] { return module.With([](modulesim::ModuleCore& c) { return c.HeartbeatAnswers().size(); }) == 1; }));
  aPacket* other = aLink_GetFirst(id, is_0x77, nullptr);
  EXPECT_NE(other, nullptr) << "the unasked packet waits for whoever asks";
  aPacket_Destroy(&other);

  // Nobody waits now: only the receive thread can bring this one in.
  module.With([](modulesim::ModuleCore& c) { c.InjectRaw({kAddress, 1, 0x77}); });
  EXPECT_TRUE(Eventually([&] {
    aPacket* p = aLink_GetFirst(id, is_0x77, nullptr);
    const bool here = p != nullptr;
    aPacket_Destroy(&p);
    return here;
  }));

  // With a user filter, what arrives while a caller waits is still read on the receive thread.
  Filtered filtered;
  filtered.caller = std::this_thread::get_id();
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, note_thread, &filtered), aErrNone);
  std::thread more([&] {
    std::this_thread::sleep_for(50ms);
    module.With([](modulesim::ModuleCore& c) { c.InjectRaw({kAddress, 1, 0x77}); });
  });
  aPacket* taken = aLink_AwaitFirst(id, is_0x77, nullptr, 5000);
  more.join();
  EXPECT_NE(taken, nullptr);
  aPacket_Destroy(&taken);
  EXPECT_EQ(filtered.seen, 1);
  EXPECT_FALSE(filtered.onCaller) << "the filter ran on the waiting caller's thread";
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);

  EXPECT_EQ(module.With([](modulesim::ModuleCore& c) { return c.HostErrors(); }), 0u);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}
