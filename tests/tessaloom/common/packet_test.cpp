/*
 * Checks aPacket, which is built from the wire one byte at a time (address, data size, then the
 * data) and is complete once all the data has arrived. The tests cover framing limits, refusal of
 * records whose validity field is wrong, copying, and reading command, option and index from the
 * payload.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaloom/common/aDefs.h"
#include "tessaloom/common/aError.h"
#include "tessaloom/common/aLinkSpec.h"
#include "tessaloom/common/aPacket.h"
#include "tessaloom/common/aUEI.h"
#include "tessaloom/common/aVersion.h"

// Each test gets a fresh packet, and the fixture destroys it afterwards.
class PacketTest : public testing::Test {
 protected:
  void SetUp() override { p = aPacket_Create(); }
  void TearDown() override { aPacket_Destroy(&p); }
  aPacket* p = nullptr;
};

TEST_F(PacketTest, AssembledByteByByte) {
  for (uint8_t b : {0x04, 0x02, 0x11, 0x22}) {
    EXPECT_FALSE(aPacket_IsComplete(p));
    EXPECT_EQ(aPacket_AddByte(p, b), aErrNone);
  }
  EXPECT_TRUE(aPacket_IsComplete(p));
  EXPECT_EQ(p->address, 4);
  EXPECT_EQ(p->dataSize, 2);
  EXPECT_EQ(p->data[0], 0x11);
  EXPECT_EQ(p->data[1], 0x22);

  uint8_t wire[30];
  uint32_t written = 0;
  // GetBytes writes only a whole frame, so 3 bytes of room for a 4-byte packet gives aErrOverrun.
  EXPECT_EQ(aPacket_GetBytes(p, wire, 3, &written), aErrOverrun);
  EXPECT_EQ(aPacket_GetBytes(p, wire, 4, &written), aErrNone);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(std::memcmp(wire, "\x04\x02\x11\x22", 4), 0);
}

TEST_F(PacketTest, FramingErrors) {
  EXPECT_EQ(aPacket_AddByte(p, 0), aErrPacket);  // address 0

  aPacket_Reset(p);
  EXPECT_EQ(aPacket_AddByte(p, 2), aErrNone);
  // 29 data bytes is over the limit of 28, so the size byte itself is refused.
  EXPECT_EQ(aPacket_AddByte(p, 29), aErrPacket);

  aPacket_Reset(p);
  EXPECT_EQ(aPacket_AddByte(p, 2), aErrNone);
  // A size of 0 completes the packet after just two bytes.
  EXPECT_EQ(aPacket_AddByte(p, 0), aErrNone);
  EXPECT_TRUE(aPacket_IsComplete(p));

  aPacket_Reset(p);
  EXPECT_EQ(aPacket_AddByte(p, 2), aErrNone);
  EXPECT_EQ(aPacket_AddByte(p, 28), aErrNone);
  for (int i = 0; i < 28; ++i) EXPECT_EQ(aPacket_AddByte(p, static_cast<uint8_t>(i)), aErrNone);
  EXPECT_TRUE(aPacket_IsComplete(p));
  // 2 header bytes plus 28 data bytes make 30 and complete the packet.
  EXPECT_EQ(aPacket_AddByte(p, 0xFF), aErrOverrun);  // 31st byte
  // Garbage never wraps the counter back into a fresh packet.
  for (int i = 0; i < 600; ++i) EXPECT_NE(aPacket_AddByte(p, 0x55), aErrNone);
  EXPECT_FALSE(aPacket_IsComplete(p));
}

TEST_F(PacketTest, InvalidRecordsAreRefused) {
  aPacket forged{};
  // A record with a wrong validity field is refused by every call below.
  forged.validity = 0xBEEE;
  uint8_t out = 0;
  EXPECT_EQ(aPacket_AddByte(&forged, 2), aErrParam);
  EXPECT_EQ(aPacket_AddByte(nullptr, 2), aErrParam);
  EXPECT_EQ(aPacket_Reset(&forged), aErrParam);
  EXPECT_FALSE(aPacket_IsComplete(&forged));
  EXPECT_EQ(aPacket_Copy(&forged), nullptr);
  EXPECT_EQ(aPacket_GetCmd(&forged, &out), aErrPacket);
  EXPECT_EQ(aPacket_GetCmd(p, nullptr), aErrParam);
  EXPECT_EQ(aPacket_GetCmd(p, &out), aErrPacket);  // no payload yet
  aPacket* none = nullptr;
  EXPECT_EQ(aPacket_Destroy(&none), aErrParam);
  EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

TEST(aPacket, CreateCopyAndFieldAccess) {
  uint8_t data[29] = {3, 0xC5, 0xA3};
  // Size 29 is refused, as is a null data pointer with a nonzero size; 28 makes a packet that is
  // already complete.
  EXPECT_EQ(aPacket_CreateWithData(2, 29, data), nullptr);
  EXPECT_EQ(aPacket_CreateWithData(2, 3, nullptr), nullptr);
  aPacket* full = aPacket_CreateWithData(2, 28, data);
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(aPacket_IsComplete(full));
  aPacket_Destroy(&full);
  EXPECT_EQ(full, nullptr);

  aPacket* p = aPacket_CreateWithData(6, 3, data);
  aPacket* copy = aPacket_Copy(p);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->address, 6);
  // receivedBytes counts the header too: address and size plus 3 data bytes make 5. The payload 3,
  // 0xC5, 0xA3 reads as command 3, option 5, index 3.
  EXPECT_EQ(copy->receivedBytes, 5);
  uint8_t cmd = 0, option = 0, index = 0;
  EXPECT_EQ(aPacket_GetCmd(copy, &cmd), aErrNone);
  EXPECT_EQ(aPacket_GetOption(copy, &option), aErrNone);
  EXPECT_EQ(aPacket_GetIndex(copy, &index), aErrNone);
  EXPECT_EQ(cmd, 3);
  EXPECT_EQ(option, 5);
  EXPECT_EQ(index, 3);
  aPacket_Destroy(&p);
  aPacket_Destroy(&copy);
}
