// The Link's exchanges against a module on loopback: what goes out byte for byte, and how
// replies (good, faulty and foreign) are taken.
#include <cstring>

#include "ModuleFixture.h"
#include "tessaloom/api/UEIFilters.h"

namespace objecttest {
namespace {

class LinkMessages : public ConnectedModule {};

TEST_F(LinkMessages, BytesValuesGoOutIn24ByteChunksWithSequenceBytes) {
  // 60 bytes split into chunks of 24, 24 and 12.
  Bytes value(60);
  for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i);
  uei record{};
  record.module = 4;
  record.command = 10;
  record.option = 0x85;
  record.index = 0x21;
  record.valueType = UEI_BYTES;
  record.value.bytes.buffer = value.data();
  record.value.bytes.length = 60;
  ASSERT_EQ(link().sendUEI(record), aErrNone);
  std::vector<Bytes> packets;
  ASSERT_TRUE(Eventually([&] {
    for (Bytes& p : sent()) packets.push_back(p);
    return packets.size() >= 3;
  }));
  ASSERT_EQ(packets.size(), 3u);
  const size_t sizes[] = {24, 24, 12};
  // The low 7 bits number each packet, and 0x80 is set while more packets follow.
  const uint8_t sequence[] = {0x80, 0x81, 0x02};
  size_t offset = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The length byte counts class, option, index, data and the sequence byte: 28 for a full
    // chunk.
    Bytes expected{4, uint8_t(3 + sizes[i] + 1), 10, 0x85, 0x21};
    for (size_t k = 0; k < sizes[i]; ++k) expected.push_back(value[offset + k]);
    expected.push_back(sequence[i]);
    EXPECT_EQ(packets[i], expected);
    offset += sizes[i];
  }

  // An empty value is one packet holding only the sequence byte.
  record.value.bytes.length = 0;
  ASSERT_EQ(link().sendUEI(record), aErrNone);
  packets.clear();
  ASSERT_TRUE(Eventually([&] {
    for (Bytes& p : sent()) packets.push_back(p);
    return !packets.empty();
  }));
  EXPECT_EQ(packets[0], (Bytes{4, 4, 10, 0x85, 0x21, 0x00}));
}

TEST_F(LinkMessages, MoreThan127PacketsWrapTheSequenceCounterInSevenBits) {
  // 24 × 130 + 5 = 3125 bytes: 130 full packets and one of 5, for 131 in all.
  Bytes value(24 * 130 + 5, 0x3C);
  uei record{};
  record.module = 4;
  record.command = 10;
  record.option = 0x85;
  record.index = 0x20;
  record.valueType = UEI_BYTES;
  record.value.bytes.buffer = value.data();
  record.value.bytes.length = uint32_t(value.size());
  ASSERT_EQ(link().sendUEI(record), aErrNone);
  std::vector<Bytes> packets;
  ASSERT_TRUE(Eventually([&] {
    for (Bytes& p : sent()) packets.push_back(p);
    return packets.size() >= 131;
  }));
  ASSERT_EQ(packets.size(), 131u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const uint8_t last = packets[i].back();
    // Packet 128 carries sequence 0 again, and only the final packet has 0x80 clear.
    EXPECT_EQ(last & 0x7F, i % 128) << i;
    EXPECT_EQ((last & 0x80) != 0, i + 1 < packets.size()) << i;
  }
  // 2 wire header bytes + class, option, index + 5 data bytes + the sequence byte.
  EXPECT_EQ(packets.back().size(), 2u + 3 + 5 + 1);
}

TEST_F(LinkMessages, SingleValuesAndTheSubindexForm) {
  uei record{};
  record.module = 4;
  record.command = 10;
  record.option = 0x83;
  record.index = 0x22;
  record.valueType = UEI_INT;
  record.value.intVal = 0x01020304;
  ASSERT_EQ(link().sendUEI(record), aErrNone);
  record.valueType = UEI_SHORT;
  record.value.shortVal = 0xABCD;
  // With a subindex, the subindex follows the index, then the 16-bit value big-endian, for a
  // length of 6.
  ASSERT_EQ(link().sendUEI(record, 7), aErrNone);
  std::vector<Bytes> packets;
  ASSERT_TRUE(Eventually([&] {
    for (Bytes& p : sent()) packets.push_back(p);
    return packets.size() >= 2;
  }));
  EXPECT_EQ(packets[0], (Bytes{4, 7, 10, 0x83, 0x22, 1, 2, 3, 4}));
  EXPECT_EQ(packets[1], (Bytes{4, 6, 10, 0x83, 0x22, 7, 0xAB, 0xCD}));

  record.module = 3;
  // A record for module 3, or for module 0, is refused with aErrPacket. The link is connected to
  // module 4.
  EXPECT_EQ(link().sendUEI(record), aErrPacket);
  record.module = 0;
  EXPECT_EQ(link().sendUEI(record), aErrPacket);
}

TEST_F(LinkMessages, ErrorRepliesKeepTheirIndexByteAndCode) {
  // 0xA3 is index 3 with bits 7 and 5 set. It still matches index 3.
  inject({10, 0x05, 0xA3, 28});
  uei record{};
  record.module = 4;
  record.command = 10;
  record.option = 0x05;
  record.index = 3;
  ASSERT_EQ(link().receiveUEI(4, 10, 5, 3, &record), aErrNone);
  // The record keeps the index byte as it arrived and holds the error code in byteVal.
  EXPECT_EQ(record.index, 0xA3);
  EXPECT_EQ(record.value.byteVal, 28);
}

TEST_F(LinkMessages, RawPacketsAreCheckedAndMatchedOnTheirPrefix) {
  const Bytes data(28, 1);
  // 28 data bytes are refused as a parameter error. A packet for module 3 is refused with
  // aErrPacket.
  EXPECT_EQ(link().sendPacket(4, 0x5F, 28, data.data()), aErrParam);
  EXPECT_EQ(link().sendPacket(3, 0x5F, 1, data.data()), aErrPacket);

  inject({0x5F, 0x01, 0xAA});
  inject({0x5F, 0x07, 0xBB, 0xCC});
  const uint8_t prefix[] = {0x5F, 0x07};
  // On entry, length is the prefix length. On return it is the packet length.
  uint8_t length = 2;
  uint8_t out[aPACKET_MAX_DATA] = {};
  // The 0x5F 0x01 packet is passed over because its second byte differs from the prefix.
  ASSERT_EQ(link().receivePacket(4, prefix, &length, out, sizeof out), aErrNone);
  EXPECT_EQ(Bytes(out, out + length), (Bytes{0x5F, 0x07, 0xBB, 0xCC}));

  // Never more than the caller's buffer holds.
  inject({0x5F, 0x07, 1, 2, 3, 4, 5, 6});
  uint8_t small[4] = {};
  length = 2;
  // The 8-byte packet is cut to the 4 bytes the buffer holds, and aErrOverrun says so.
  EXPECT_EQ(link().receivePacket(4, prefix, &length, small, sizeof small), aErrOverrun);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(Bytes(small, small + 4), (Bytes{0x5F, 0x07, 1, 2}));
}

TEST_F(LinkMessages, AReplyFromAnotherModuleIsNotTakenWhenTheSenderMatters) {
  inject(6, {0x49, 0xFF, 0, 0, 0, 9});
  inject(4, {0x49, 0xFF, 0, 0, 0, 7});
  const uint8_t prefix[] = {0x49, 0xFF};
  uint8_t length = 2;
  uint8_t out[aPACKET_MAX_DATA];
  // The earlier packet from module 6 has the same prefix but is passed over.
  ASSERT_EQ(link().receivePacketFrom(4, prefix, &length, out, sizeof out), aErrNone);
  EXPECT_EQ(out[5], 7);
}

// The reply decoders on their own: every layout, and replies that must not count as success.
TEST(UEIFilters, RepliesByLayout) {
  using Marlovex::Tessaloom::kUEIUndecoded;
  using Marlovex::Tessaloom::sUEIFilter;
  struct Case {
    Bytes payload;
    int match;
    ueiType type;
    uint32_t value;
  };
  // After class, option and index, the number of value bytes picks the type: 0 void, 1 byte, 2
  // short, 4 int. Three bytes still match (1) but stay undecoded. A different class, option or
  // index, or a packet too short to hold an index, does not match (0).
  const Case cases[] = {
      {{10, 5, 3}, 1, UEI_VOID, 0},
      {{10, 5, 3, 0x7E}, 1, UEI_BYTE, 0x7E},
      {{10, 5, 3, 0x12, 0x34}, 1, UEI_SHORT, 0x1234},
      {{10, 5, 3, 1, 2, 3, 4}, 1, UEI_INT, 0x01020304},
      {{10, 5, 3, 1, 2, 3}, 1, kUEIUndecoded, 0},
      {{10, 5, 0x63, 1}, 1, UEI_BYTE, 1},  // bits 5 and 6 of the index do not take part
      {{10, 6, 3, 1}, 0, kUEIUndecoded, 0},
      {{11, 5, 3, 1}, 0, kUEIUndecoded, 0},
      {{10, 5, 4, 1}, 0, kUEIUndecoded, 0},
      {{10, 5}, 0, kUEIUndecoded, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    // The packet is addressed to 4, the same as record.module.
    aPacket* p = aPacket_CreateWithData(4, uint32_t(c.payload.size()), c.payload.data());
    uei record{};
    record.module = 4;
    record.command = 10;
    record.option = 5;
    record.index = 3;
    record.valueType = kUEIUndecoded;
    EXPECT_EQ(sUEIFilter(p, &record), c.match);
    EXPECT_EQ(record.valueType, c.type);
    if (c.type == UEI_BYTE) {
      EXPECT_EQ(record.value.byteVal, c.value);
    } else if (c.type == UEI_SHORT) {
      EXPECT_EQ(record.value.shortVal, c.value);
    } else if (c.type == UEI_INT) {
      EXPECT_EQ(record.value.intVal, c.value);
    }
    aPacket_Destroy(&p);
  }
}

TEST(UEIFilters, BytesRepliesNeedTheirHeaderAndTheExpectedSequence) {
  using Marlovex::Tessaloom::sUEIBytesFilter;
  using Marlovex::Tessaloom::UEIBytesReply;
  uint8_t buffer[8] = {};
  UEIBytesReply reply;
  reply.module = 4;
  reply.command = 3;
  reply.option = 32;
  reply.buffer = buffer;
  reply.capacity = sizeof buffer;
  const auto offer = [&](const Bytes& payload) {
    aPacket* p = aPacket_CreateWithData(4, uint32_t(payload.size()), payload.data());
    const int r = sUEIBytesFilter(p, &reply);
    aPacket_Destroy(&p);
    return r;
  };
  EXPECT_EQ(offer({3, 32, 0}), 0);                  // no sequence byte: not a bytes reply
  EXPECT_EQ(reply.received, 0u);
  EXPECT_EQ(offer({3, 32, 0, 'a', 'b', 0x81}), 0);  // packet 1 while 0 is expected
  EXPECT_EQ(offer({3, 32, 0, 'a', 'b', 0x80}), 1);
  EXPECT_TRUE(reply.more);
  // Packet 1 can match only once expected is 1.
  reply.expected = 1;
  // 2 bytes already held plus 7 more would exceed the 8-byte buffer. The packet is still taken,
  // but marked as aErrMemory, and none of it is copied.
  EXPECT_EQ(offer({3, 32, 0, 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0x01}), 1);
  EXPECT_TRUE(reply.error);
  EXPECT_EQ(reply.code, aErrMemory);
  EXPECT_EQ(reply.received, 2u);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{'a', 'b'}));
}

TEST_F(LinkMessages, ModuleQueries) {
  uint32_t build = 0;
  // An injected reply carrying one value byte where the build needs 4 gives aErrSize.
  inject({0x49, 0xFF, 0, 0, 5});
  EXPECT_EQ(module->getBuild(&build), aErrSize);
  // The module's own answer.
  EXPECT_EQ(module->getBuild(&build), aErrNone);
  EXPECT_EQ(build, identity.build);

  // The flags 0x01 and 0xC0 are refused, while 0x40 is accepted in the round-trip test.
  EXPECT_EQ(module->hasUEI(3, 1, 0, 0x01), aErrParam);
  EXPECT_EQ(module->hasUEI(3, 1, 0, 0xC0), aErrParam);
  const uint8_t echo[] = {1, 2, 3};
  EXPECT_EQ(module->debug(echo, sizeof echo), aErrNone);
}

TEST_F(LinkMessages, UnloadingASlotIntoASmallerBufferReadsWhatFitsAndSaysSo) {
  // Replies are queued in order: the slot size, the open with handle 0x11, one data packet of 25
  // bytes, then the close.
  inject({4, 2, 1, 5, 0, 30});     // size 30
  inject({4, 3, 1, 5, 0x11});      // opened for reading, handle 0x11
  Bytes first{4, 6, 0x11};
  first.reserve(28);
  for (int i = 0; i < 25; ++i) first.push_back(uint8_t(i));
  inject(first);
  inject({4, 8, 0x11, 0});         // closed
  uint8_t buffer[10] = {};
  size_t read = 0;
  // Only the first 10 bytes (0 to 9) fit, and aErrOverrun reports that the slot held more.
  EXPECT_EQ(link().unloadStoreSlot(4, 1, 5, buffer, sizeof buffer, &read), aErrOverrun);
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(buffer[9], 9);
}

}  // namespace
}  // namespace objecttest
