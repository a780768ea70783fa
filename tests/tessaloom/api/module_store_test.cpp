// Store slots, factory data and the entity queries of a Module, through the whole stack to the
// simulated module and back.
#include "ModuleFixture.h"
#include "support/ByteRuns.h"

namespace objecttest {
namespace {

class ModuleStore : public ConnectedModule {
 protected:
  Bytes Slot(uint8_t store, uint8_t slot) {
    return sim->With([&](modulesim::ModuleCore& core) { return core.Slots().Contents(store, slot); });
  }
  Bytes Factory(uint8_t index) {
    return sim->With([&](modulesim::ModuleCore& core) { return core.Factory().Data(index); });
  }
  size_t OpenHandles() {
    return sim->With([&](modulesim::ModuleCore& core) { return core.Slots().OpenHandles(); });
  }
};

using bytetest::Pattern;

TEST_F(ModuleStore, SlotsLoadAndUnloadWhatTheModuleKeeps) {
  size_t value = 0;
  ASSERT_EQ(link().storeSlotCapacity(4, 0, 2, &value), aErrNone);
  EXPECT_EQ(value, 1024u);
  ASSERT_EQ(link().storeSlotCapacity(4, 1, 0, &value), aErrNone);
  EXPECT_EQ(value, 8192u);
  ASSERT_EQ(link().storeSlotSize(4, 0, 2, &value), aErrNone);
  EXPECT_EQ(value, 0u);

  // Lengths around the 25-byte chunk, and one long enough for many chunks.
  for (const size_t length : {size_t{0}, size_t{1}, size_t{25}, size_t{26}, size_t{50}, size_t{1000}}) {
    SCOPED_TRACE(length);
    const Bytes data = Pattern(length, uint8_t(length));
    ASSERT_EQ(link().loadStoreSlot(4, 0, 3, data.data(), data.size()), aErrNone);
    EXPECT_EQ(Slot(0, 3), data);
    ASSERT_EQ(link().storeSlotSize(4, 0, 3, &value), aErrNone);
    EXPECT_EQ(value, length);
    Bytes back(1024, 0xEE);
    size_t read = 99;
    ASSERT_EQ(link().unloadStoreSlot(4, 0, 3, back.data(), back.size(), &read), aErrNone);
    ASSERT_EQ(read, length);
    back.resize(read);
    EXPECT_EQ(back, data);
  }

  // What the module holds of its own accord comes out as it is.
  const Bytes kept = Pattern(77, 0x31);
  sim->With([&](modulesim::ModuleCore& core) { core.Slots().AddSlot(2, 7, 100, kept); });
  ASSERT_EQ(link().storeSlotCapacity(4, 2, 7, &value), aErrNone);
  EXPECT_EQ(value, 100u);
  Bytes back(100);
  size_t read = 0;
  ASSERT_EQ(link().unloadStoreSlot(4, 2, 7, back.data(), back.size(), &read), aErrNone);
  ASSERT_EQ(read, kept.size());
  EXPECT_EQ(Bytes(back.begin(), back.begin() + long(read)), kept);
  // Into a smaller buffer: what fits, and the module's word that there was more.
  ASSERT_EQ(link().unloadStoreSlot(4, 2, 7, back.data(), 30, &read), aErrOverrun);
  EXPECT_EQ(read, 30u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 30), Bytes(kept.begin(), kept.begin() + 30));

  // More than the slot holds: the module's refusal, and the slot keeps what it had.
  const Bytes tooMuch = Pattern(101, 3);
  EXPECT_EQ(link().loadStoreSlot(4, 2, 7, tooMuch.data(), tooMuch.size()), aErrOverrun);
  EXPECT_EQ(Slot(2, 7), kept);

  // A slot the module does not have.
  EXPECT_EQ(link().storeSlotCapacity(4, 9, 9, &value), aErrIndexRange);
  EXPECT_EQ(link().storeSlotSize(4, 9, 9, &value), aErrIndexRange);
  EXPECT_EQ(link().loadStoreSlot(4, 9, 9, kept.data(), kept.size()), aErrMedia);
  EXPECT_EQ(link().unloadStoreSlot(4, 9, 9, back.data(), back.size(), &read), aErrIndexRange);
  EXPECT_EQ(read, 0u);

  // Every slot opened was closed again.
  EXPECT_EQ(OpenHandles(), 0u);
  EXPECT_TRUE(received().empty());
}

TEST_F(ModuleStore, FactoryDataRoundTrips) {
  // Lengths around the 26-byte pieces of both directions: a multiple of 26 ends with a piece
  // that brings nothing.
  uint8_t index = 0;
  for (const size_t length : {size_t{0}, size_t{1}, size_t{26}, size_t{27}, size_t{52}, size_t{300}}) {
    SCOPED_TRACE(length);
    const Bytes data = Pattern(length, uint8_t(length + 1));
    ASSERT_EQ(link().setFactoryData(4, index, data.data(), data.size()), aErrNone);
    EXPECT_EQ(Factory(index), data);
    Bytes back(512, 0xEE);
    size_t read = 99;
    ASSERT_EQ(link().getFactoryData(4, index, back.data(), back.size(), &read), aErrNone);
    ASSERT_EQ(read, length);
    back.resize(read);
    EXPECT_EQ(back, data);
    ++index;
  }

  // What the module holds of its own accord, read into too small a buffer.
  const Bytes kept = Pattern(100, 0x55);
  sim->With([&](modulesim::ModuleCore& core) { core.Factory().SetData(15, kept); });
  Bytes back(60);
  size_t read = 99;
  EXPECT_EQ(link().getFactoryData(4, 15, back.data(), back.size(), &read), aErrOverrun);
  EXPECT_EQ(read, 0u);
  back.resize(100);
  ASSERT_EQ(link().getFactoryData(4, 15, back.data(), back.size(), &read), aErrNone);
  EXPECT_EQ(read, 100u);
  EXPECT_EQ(back, kept);

  // More than a record holds: the module's refusal, and the record keeps what it had.
  const Bytes tooMuch = Pattern(modulesim::FactoryData::kCapacity + 1, 9);
  EXPECT_EQ(link().setFactoryData(4, 15, tooMuch.data(), tooMuch.size()), aErrOverrun);
  EXPECT_EQ(Factory(15), kept);
  EXPECT_TRUE(received().empty());
}

TEST_F(ModuleStore, EntityCountsAndGroupsBySubclass) {
  struct Case {
    uint8_t classId, subClass;
    uint8_t count, group;
  };
  // The module's entities all sit in subclass 0: the system (group 1), the I2C bus (group 2).
  const Case cases[] = {{3, 0, 1, 1}, {8, 0, 1, 2}, {93, 0, 1, 1}, {3, 1, 0, 0}, {10, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.classId) << "/" << int(c.subClass));
    uint8_t count = 0xEE, group = 0xEE;
    ASSERT_EQ(module->subClassQuantity(c.classId, c.subClass, &count), aErrNone);
    EXPECT_EQ(count, c.count);
    ASSERT_EQ(module->entityGroup(c.classId, c.subClass, &group), aErrNone);
    EXPECT_EQ(group, c.group);
  }
  std::vector<Bytes> packets;
  ASSERT_TRUE(Eventually([&] {
    for (Bytes& p : sent()) packets.push_back(p);
    return packets.size() >= 2;
  }));
  EXPECT_EQ(packets[0], (Bytes{4, 4, 73, 5, 3, 0}));
  EXPECT_EQ(packets[1], (Bytes{4, 4, 73, 6, 3, 0}));

  // A reply for another class or subclass is not the answer.
  inject({73, 5, 3, 1, 9});
  uint8_t count = 0xEE;
  EXPECT_EQ(module->subClassQuantity(3, 0, &count), aErrUnknown);
  inject({73, 6, 8, 0, 9});
  EXPECT_EQ(module->entityGroup(3, 0, &count), aErrUnknown);
  EXPECT_EQ(module->subClassQuantity(3, 0, nullptr), aErrParam);
}

}  // namespace
}  // namespace objecttest
