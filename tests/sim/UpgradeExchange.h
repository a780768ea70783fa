#pragma once
// The host side of the upgrade entity's exchanges, written out byte by byte, for the tests of the
// simulated module's upgrade entity.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "sim/ModuleCore.h"
#include "sim/UpgradeEntity.h"
#include "support/ByteRuns.h"

namespace upgradetest {

using modulesim::LoadAnswer;
using modulesim::ModuleCore;
using modulesim::ModuleIdentity;
using modulesim::UpgradeEntity;
using modulesim::UpgradeOptions;
using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kAddress = 0x0C;
inline constexpr uint32_t kSerial = 0x1A2B3C4D;
inline constexpr uint32_t kLoadBase = 0x20014000;
inline constexpr uint32_t kFlash = 0x00008000;

inline ModuleIdentity Identity() {
  ModuleIdentity id;
  id.address = kAddress;
  id.serial = kSerial;
  id.build = 1300;
  return id;
}

inline UpgradeOptions Options() {
  UpgradeOptions o;
  o.loadBase = kLoadBase;
  o.loaderCapacity = 0x1000;
  o.flashStart = kFlash;
  o.flashSize = 0x4000;
  o.blockSize = 0x0140;  // 320: both bytes of the size matter
  return o;
}

// The payloads of the packets the module sent, checking they all came from its address.
inline std::vector<Bytes> Exchange(ModuleCore& core, const Bytes& payload, uint8_t address = kAddress) {
  Bytes wire{address, uint8_t(payload.size())};
  wire.insert(wire.end(), payload.begin(), payload.end());
  core.Receive(wire.data(), wire.size());
  std::vector<Bytes> payloads;
  for (const Bytes& frame : core.TakeFrames()) {
    EXPECT_EQ(frame.at(0), kAddress);
    payloads.emplace_back(frame.begin() + 2, frame.end());
  }
  return payloads;
}

inline Bytes One(ModuleCore& core, const Bytes& payload) {
  const auto replies = Exchange(core, payload);
  EXPECT_EQ(replies.size(), 1u) << "request " << testing::PrintToString(payload);
  return replies.empty() ? Bytes{} : replies[0];
}

inline Bytes Prepare(uint32_t address, uint8_t flags = 0) {
  return {0x5F, 0x03, flags, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
}

inline Bytes Write(size_t count) { return {0x5F, 0x05, uint8_t(count >> 8), uint8_t(count)}; }

inline Bytes Sum(uint32_t sum) { return {0x5F, 0x07, 0x00, uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)}; }

using bytetest::Pattern;

inline uint32_t ByteSum(const Bytes& b) { return std::accumulate(b.begin(), b.end(), uint32_t{0}); }

// Sends bytes as DATA packets of at most 26 bytes, each of which must be acknowledged whole.
inline void SendData(ModuleCore& core, const Bytes& bytes) {
  for (size_t at = 0; at < bytes.size(); at += 26) {
    const size_t n = std::min<size_t>(26, bytes.size() - at);
    Bytes p{0x5F, 0x01};
    p.insert(p.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
    ASSERT_EQ(One(core, p), (Bytes{0x5F, 0x01, uint8_t(n)}));
  }
}

// Host side of a UEI bytes set of option 10 on class 95, written out here.
inline std::vector<Bytes> UeiDataPackets(const Bytes& value) {
  std::vector<Bytes> packets;
  size_t at = 0;
  uint8_t counter = 0;
  do {
    const size_t n = std::min<size_t>(24, value.size() - at);
    Bytes p{0x5F, 0x8A, 0x20};
    p.insert(p.end(), value.begin() + long(at), value.begin() + long(at + n));
    at += n;
    p.push_back(uint8_t((counter++ & 0x7F) | (at < value.size() ? 0x80 : 0)));
    packets.push_back(p);
  } while (at < value.size());
  return packets;
}

struct Fixture {
  explicit Fixture(const UpgradeOptions& options = Options()) : core(Identity()) { core.Upgrade().SetOptions(options); }
  // The application starts only a loader it got whole: one short segment is enough.
  void GiveLoader() {
    ASSERT_EQ(One(core, Prepare(kLoadBase)), (Bytes{0x5F, 0x07, 0x00, 0x01, 0x40}));
    SendData(core, Pattern(8, 99));
  }
  // The loader phase without the requests that lead to it, which would count against the
  // ordinals and sub-commands the cases look at.
  void StartLoader() {
    core.Upgrade().RunLoader();
    ASSERT_EQ(core.Upgrade().CurrentPhase(), UpgradeEntity::Phase::Loader);
  }
  ModuleCore core;
};


}  // namespace upgradetest
