// The simulated module's store slots (command 4) and factory data (command 94), byte for byte
// as a host sends and expects them, written out here rather than taken from either side's code.
#include <gtest/gtest.h>

#include <vector>

#include "sim/ModuleCore.h"

using modulesim::ModuleCore;
using modulesim::ModuleIdentity;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kAddress = 0x16;

ModuleIdentity Identity() {
  ModuleIdentity id;
  id.address = kAddress;
  return id;
}

// The one reply to a payload, as a payload; empty when nothing came back.
Bytes Ask(ModuleCore& core, const Bytes& payload) {
  Bytes wire{kAddress, uint8_t(payload.size())};
  wire.insert(wire.end(), payload.begin(), payload.end());
  core.Receive(wire.data(), wire.size());
  const auto frames = core.TakeFrames();
  EXPECT_LE(frames.size(), 1u);
  if (frames.empty()) return {};
  EXPECT_EQ(frames[0].at(0), kAddress);
  return Bytes(frames[0].begin() + 2, frames[0].end());
}

Bytes Counting(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
  return b;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(ModuleStoreSlots, AnswerInTheirLayouts) {
  ModuleCore core(Identity());
  EXPECT_EQ(Ask(core, {4, 1, 0, 2}), (Bytes{4, 1, 0, 2, 0x04, 0x00}));  // capacity 1024
  EXPECT_EQ(Ask(core, {4, 1, 1, 0}), (Bytes{4, 1, 1, 0, 0x20, 0x00}));  // capacity 8192
  EXPECT_EQ(Ask(core, {4, 2, 0, 2}), (Bytes{4, 2, 0, 2, 0, 0}));        // empty
  EXPECT_EQ(Ask(core, {4, 1, 9, 9}), (Bytes{4, 0x81, 9, 9, 26}));       // no such slot
  EXPECT_EQ(Ask(core, {4, 3, 9, 9}), (Bytes{4, 0x83, 9, 9, 26}));

  // Written: each chunk answered with its 8-bit byte sum; kept once closed.
  const Bytes opened = Ask(core, {4, 4, 0, 2});
  ASSERT_EQ(opened.size(), 5u);
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 4), (Bytes{4, 4, 0, 2}));
  const uint8_t w = opened[4];
  EXPECT_EQ(Ask(core, {4, 4, 0, 2}), (Bytes{4, 0x84, 0, 2, 5}));  // already open
  EXPECT_EQ(Ask(core, Join({4, 7, w}, Bytes(25, 0xFF))), (Bytes{4, 7, w, 231}));  // 25 * 0xFF = 0x18E7
  EXPECT_EQ(Ask(core, {4, 7, w, 1, 2, 3}), (Bytes{4, 7, w, 6}));
  EXPECT_EQ(Ask(core, {4, 6, w}), (Bytes{4, 0x86, w, 7}));  // not open for reading
  EXPECT_EQ(Ask(core, {4, 2, 0, 2}), (Bytes{4, 2, 0, 2, 0, 0}));  // not yet closed
  EXPECT_EQ(Ask(core, {4, 8, w}), (Bytes{4, 8, w, 0}));
  EXPECT_EQ(Ask(core, {4, 2, 0, 2}), (Bytes{4, 2, 0, 2, 0, 28}));
  EXPECT_EQ(core.Slots().Contents(0, 2), Join(Bytes(25, 0xFF), {1, 2, 3}));

  // Read back in chunks of 25, then nothing more.
  const Bytes reading = Ask(core, {4, 3, 0, 2});
  ASSERT_EQ(reading.size(), 5u);
  const uint8_t r = reading[4];
  EXPECT_EQ(Ask(core, {4, 6, r}), Join({4, 6, r}, Bytes(25, 0xFF)));
  EXPECT_EQ(Ask(core, {4, 6, r}), (Bytes{4, 6, r, 1, 2, 3}));
  EXPECT_EQ(Ask(core, {4, 6, r}), (Bytes{4, 6, r}));
  EXPECT_EQ(Ask(core, {4, 7, r, 9}), (Bytes{4, 0x87, r, 7}));  // not open for writing
  EXPECT_EQ(Ask(core, {4, 8, r}), (Bytes{4, 8, r, 0}));
  EXPECT_EQ(Ask(core, {4, 6, r}), (Bytes{4, 0x86, r, 2}));     // closed: no such handle
  EXPECT_EQ(core.Slots().OpenHandles(), 0u);

  // Past the capacity: refused, and the slot keeps what it had.
  core.Slots().AddSlot(2, 0, 10, {7, 7});
  const uint8_t small = Ask(core, {4, 4, 2, 0}).at(4);
  EXPECT_EQ(Ask(core, Join({4, 7, small}, Counting(11))), (Bytes{4, 0x87, small, 15}));
  EXPECT_EQ(Ask(core, {4, 8, small}), (Bytes{4, 8, small, 0}));
  EXPECT_EQ(core.Slots().Contents(2, 0), (Bytes{7, 7}));

  // Requests of no known shape are not answered.
  EXPECT_EQ(Ask(core, {4, 1, 0}), Bytes{});
  EXPECT_EQ(Ask(core, {4, 5, 1}), Bytes{});
  EXPECT_EQ(core.Received().size(), 2u);
}

TEST(ModuleFactoryData, AnswersInItsLayout) {
  ModuleCore core(Identity());
  core.Factory().SetData(2, Counting(30));
  // Read: 26 bytes a reply; a full reply (28 bytes) lets the host ask for more.
  EXPECT_EQ(Ask(core, {94, 0x42}), Join({94, 0x42}, Counting(26)));
  EXPECT_EQ(Ask(core, {94, 0x02}), Join({94, 0x02}, Counting(4, 26)));
  EXPECT_EQ(Ask(core, {94, 0x20, 0, 30}), (Bytes{94, 0x20}));

  // Written in pieces; kept when the close names the length that arrived.
  EXPECT_EQ(Ask(core, {94, 0x55, 'a', 'b'}), (Bytes{94, 0x55}));
  EXPECT_EQ(Ask(core, Join({94, 0x15}, Bytes(26, 'c'))), (Bytes{94, 0x15}));
  EXPECT_EQ(Ask(core, {94, 0x20, 0, 28}), (Bytes{94, 0x20}));
  EXPECT_EQ(core.Factory().Data(5), Join({'a', 'b'}, Bytes(26, 'c')));

  // A close that names another length keeps nothing.
  EXPECT_EQ(Ask(core, {94, 0x56, 'x'}), (Bytes{94, 0x56}));
  EXPECT_EQ(Ask(core, {94, 0x20, 0, 2}), (Bytes{94, 0xA0, 14}));
  EXPECT_TRUE(core.Factory().Data(6).empty());

  // Pieces and closes that continue no transfer.
  EXPECT_EQ(Ask(core, {94, 0x17, 'z'}), (Bytes{94, 0x97, 24}));
  EXPECT_EQ(Ask(core, {94, 0x03}), (Bytes{94, 0x83, 24}));
  EXPECT_EQ(Ask(core, {94, 0x20, 0, 0}), (Bytes{94, 0xA0, 11}));
  // Beyond a record's room: refused, nothing kept.
  EXPECT_EQ(Ask(core, Join({94, 0x58}, Bytes(26, 1))), (Bytes{94, 0x58}));
  for (int i = 0; i < 18; ++i) ASSERT_EQ(Ask(core, Join({94, 0x18}, Bytes(26, 1))), (Bytes{94, 0x18})) << i;
  EXPECT_EQ(Ask(core, Join({94, 0x18}, Bytes(26, 1))), (Bytes{94, 0x98, 15}));  // 520 > 512
  EXPECT_TRUE(core.Factory().Data(8).empty());
  EXPECT_TRUE(core.Received().empty());
}
