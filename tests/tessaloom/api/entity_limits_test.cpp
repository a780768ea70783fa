// Limits of the entity layer against a module on loopback: how long a reply is waited for, and
// how many stream callbacks may wait for a slow worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ModuleFixture.h"
#include "tessaloom/api/SystemClass.h"

namespace objecttest {
namespace {

using Marlovex::Tessaloom::SystemClass;

constexpr uint8_t kSystem = 3;
constexpr uint8_t kPowerBehaviorConfig = 31;  // bytes, 32-bit words
constexpr uint8_t kPowerLimitMax = 34;        // 32-bit

class EntityLimits : public ConnectedModule {};

// A module may take up to 4000 ms to answer a bytes transfer of more than 1000 bytes, and up to
// 1000 ms for anything else. Each reply here comes 2 s after its request.
TEST_F(EntityLimits, OnlyABytesTransferOfMoreThan1000BytesIsWaitedForLonger) {
  sim->With([](modulesim::ModuleCore& core) {
    core.DelayOptionReplies(kSystem, kPowerBehaviorConfig, 2000);
    core.DelayOptionReplies(kSystem, kPowerLimitMax, 2000);
  });
  SystemClass system;
  system.init(module.get());
  std::vector<uint32_t> words(500);  // 2000 bytes
  for (size_t i = 0; i < words.size(); ++i) words[i] = uint32_t(0xA5000000u + i);
  ASSERT_EQ(system.setInputPowerBehaviorConfig(words.data(), words.size()), aErrNone);
  const Bytes stored = sim->With([](modulesim::ModuleCore& core) { return core.System().Bytes(kPowerBehaviorConfig); });
  ASSERT_EQ(stored.size(), 2000u);
  EXPECT_EQ((Bytes{stored[1996], stored[1997], stored[1998], stored[1999]}), (Bytes{0xA5, 0x00, 0x01, 0xF3}));

  // 1000 bytes are not more than 1000: the usual wait, which the late reply misses.
  EXPECT_EQ(system.setInputPowerBehaviorConfig(words.data(), 250), aErrTimeout);
  // Nor is a single value waited for longer.
  EXPECT_EQ(system.setPowerLimitMax(7), aErrTimeout);
  uint32_t limit = 0;
  EXPECT_EQ(system.getPowerLimitMax(&limit), aErrTimeout);
}

// The worker runs callbacks one after another from a queue that holds 499 of them. While one
// callback is held up, a flood of samples fills the queue and the rest are dropped (their copies
// freed), the latest value is still kept for reads, and callbacks run again once the worker
// moves on.
TEST_F(EntityLimits, AFloodOfSamplesBehindASlowCallbackIsDroppedNotHoarded) {
  constexpr uint8_t kClass = 10, kOption = 5;
  constexpr uint32_t kFlood = 2000, kLast = 0xF1A1F1A1;
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> last{0};
    void Open() {
      {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
      }
      opened.notify_all();
    }
  } gate;
  const auto callback = [](const aPacket* packet, void* reference) -> uint8_t {
    auto* g = static_cast<Gate*>(reference);
    uint32_t value = 0;
    Link::getStreamSample(packet, nullptr, &value, nullptr);
    g->last = value;
    ++g->calls;
    std::unique_lock<std::mutex> guard(g->lock);
    g->opened.wait_for(guard, std::chrono::seconds(60), [&] { return g->open; });
    return 0;
  };
  // However the test ends, the worker is let go before the link is taken down.
  struct Release {
    Gate& gate;
    ~Release() { gate.Open(); }
  } release{gate};
  const auto sample = [&](uint32_t value) {
    inject({kClass, kOption, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 1, uint8_t(value >> 24), uint8_t(value >> 16),
            uint8_t(value >> 8), uint8_t(value), 0});
  };
  ASSERT_EQ(link().registerStreamCallback(4, kClass, kOption, 0, true, callback, &gate), aErrNone);
  for (uint32_t i = 0; i < kFlood; ++i) sample(i);
  // Packets are taken in order: once this one is in the receive queue, every sample before it
  // went through the stream filter.
  inject({0x5F, 1});
  const uint8_t prefix[] = {0x5F};
  uint8_t length = 1;
  uint8_t out[aPACKET_MAX_DATA];
  ASSERT_EQ(link().receivePacket(4, prefix, &length, out, sizeof out), aErrNone);
  ASSERT_TRUE(Eventually([&] { return gate.calls.load() == 1; }));
  EXPECT_EQ(gate.last.load(), 0u);
  uint32_t value = 0;
  EXPECT_EQ(link().getStreamValue(4, kClass, kOption, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, kFlood - 1);

  gate.Open();
  sample(kLast);
  ASSERT_TRUE(Eventually([&] { return gate.last.load() == kLast; }));
  // The one held up, then at most the 499 the queue holds; the final sample after them.
  const uint32_t beforeLast = gate.calls.load() - 1;
  EXPECT_GE(beforeLast, 499u);
  EXPECT_LE(beforeLast, 500u);
}

}  // namespace
}  // namespace objecttest
