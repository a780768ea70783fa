/*
 * Exercises the aUEI helpers in one test: storing and reading 16- and 32-bit values with the most
 * significant byte first, converting a buffer of words in place, and sorting aPacket payloads into
 * UEI or not, stream or not, and full or not. Each packet is built from a byte array with
 * aPacket_CreateWithData and destroyed before the next one is made.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessaloom/common/aPacket.h"
#include "tessaloom/common/aUEI.h"

TEST(aUEI, ValuesAndPacketClassification) {
  uint8_t bytes[4] = {0x00, 0x00, 0x01, 0x02};
  // Bytes 0x00 0x00 0x01 0x02, read most significant first, give 0x0102, which is 1 * 256 + 2 =
  // 258.
  EXPECT_EQ(aUEI_RetrieveInt(bytes), 258u);
  aUEI_StoreShort(bytes, 0xABCD);
  EXPECT_EQ(bytes[0], 0xAB);
  EXPECT_EQ(bytes[1], 0xCD);
  EXPECT_EQ(aUEI_RetrieveShort(bytes), 0xABCD);
  aUEI_StoreInt(bytes, 0x01020304);
  EXPECT_EQ(aUEI_RetrieveInt(bytes), 0x01020304u);
  uint32_t words[2];
  std::memcpy(&words[0], "\x00\x00\x00\x05", 4);
  std::memcpy(&words[1], "\x12\x34\x56\x78", 4);
  // The words are filled through memcpy in wire byte order, so on any host each one converts back
  // to the value its bytes spell; the call answers the number of words converted, 2.
  EXPECT_EQ(aUEI_ModifyIntBuffer(words, 2), 2u);
  EXPECT_EQ(words[0], 5u);
  EXPECT_EQ(words[1], 0x12345678u);

  uint8_t seq[5] = {92, 0x01, 0x22, 0xAA, 0x85};
  aPacket* p = aPacket_CreateWithData(2, 5, seq);
  // Sequence and continue values are both read from the payload bytes; a five-byte payload is not
  // a full packet, while the 27-byte one at the end is.
  EXPECT_EQ(aUEI_getBytesSequence(p), 5);
  EXPECT_EQ(aUEI_getBytesContinue(p), 1);
  EXPECT_FALSE(aUEI_getBytesFullPacket(p));
  aPacket_Destroy(&p);
  aPacket* empty = aPacket_Create();
  EXPECT_EQ(aUEI_getBytesSequence(empty), 0);  // no payload byte to read
  EXPECT_EQ(aUEI_getBytesContinue(empty), 0);
  // A null packet is answered like an empty one instead of being read through.
  EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
  EXPECT_FALSE(aUEI_isUEIPayload(empty));
  aPacket_Destroy(&empty);

  // Only these thirteen first-byte values, checked over all 256, count as not UEI, and
  // aUEI_isUEIPayload must answer the opposite for every value.
  const std::set<int> non_uei = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
  for (int cmd = 0; cmd < 256; ++cmd) {
    const uint8_t d[1] = {static_cast<uint8_t>(cmd)};
    aPacket* q = aPacket_CreateWithData(2, 1, d);
    EXPECT_EQ(aUEI_isNotUEIPayload(q), non_uei.count(cmd) == 1) << cmd;
    EXPECT_EQ(aUEI_isUEIPayload(q), non_uei.count(cmd) == 0) << cmd;
    aPacket_Destroy(&q);
  }

  // Only the first row is a stream packet; each later row changes one thing from it: a missing
  // fifth byte, a different second or third byte, or a first byte from the non-UEI set.
  struct { std::vector<uint8_t> payload; bool stream; } streams[] = {
      {{3, 0x05, 0x41, 0, 1}, true},
      {{3, 0x05, 0x41, 0}, false},        // too short
      {{3, 0x45, 0x41, 0, 1}, false},     // a get request
      {{3, 0x05, 0x01, 0, 1}, false},     // not flagged as stream
      {{95, 0x05, 0x41, 0, 1}, false},    // not UEI
  };
  for (const auto& s : streams) {
    aPacket* q = aPacket_CreateWithData(2, static_cast<uint32_t>(s.payload.size()), s.payload.data());
    EXPECT_EQ(aUEI_isStreamPacket(q), s.stream);
    aPacket_Destroy(&q);
  }
  // A 27-byte all-zero payload already counts as a full packet.
  uint8_t full[27] = {};
  aPacket* f = aPacket_CreateWithData(2, 27, full);
  EXPECT_TRUE(aUEI_getBytesFullPacket(f));
  aPacket_Destroy(&f);
}
