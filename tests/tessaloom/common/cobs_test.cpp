/*
 * Checks the COBS and CRC-8 helpers and the COBS-framed stream built over a scripted transport.
 * The encoder is checked against known examples and a random round trip. The stream is checked in
 * both directions: each written packet becomes one frame of address, length, data and CRC,
 * COBS-encoded and ended by a zero byte, and each frame read is checked and handed out one byte
 * per read. A helper builds expected frames the same way, so outputs compare as strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <random>
#include <string>
#include <vector>

#include "support/ScriptedTransport.h"
#include "tessaloom/common/aCOBS.h"
#include "tessaloom/common/aCOBSStream.h"

using Bytes = std::vector<uint8_t>;

namespace {

Bytes encode(const Bytes& in) {
  // Worst-case size: one extra code byte per 254 input bytes plus the leading code and slack, so
  // 254 bytes get room for 257 while the encoder returns 256.
  Bytes out(in.size() + in.size() / 254 + 2);
  out.resize(cobs_encode(in.data(), in.size(), out.data()));
  return out;
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The frame for one packet, delimiter included.
std::string frame_for(uint8_t address, const Bytes& data) {
  // The length byte is the data size cast to 8 bits; the tests here stay at 28 bytes or less, so
  // it never wraps.
  Bytes raw = {address, static_cast<uint8_t>(data.size())};
  raw.insert(raw.end(), data.begin(), data.end());
  raw.push_back(crc8_create(raw.data(), raw.size()));
  Bytes f = encode(raw);
  f.push_back(0);
  return as_string(f);
}

struct CobsFixture : testing::Test {
  // The transport is passed by pointer and must outlive the stream; TearDown destroys the stream
  // while the fixture's members still exist.
  void SetUp() override {
    ASSERT_EQ(aStream_CreateCobsEncoding(ScriptedTransport::Get, ScriptedTransport::Put, ScriptedTransport::Write,
                                         ScriptedTransport::Delete, &inner, &stream),
              aErrNone);
  }
  void TearDown() override { aStream_Destroy(&stream); }

  // Polls get until it delivers a byte or returns something other than NotReady.
  std::vector<int> drain(int calls) {
    std::vector<int> results;
    // Makes exactly `calls` reads whatever they return; bytes are stored as 0..255 and errors as
    // negated codes, so both fit one vector.
    for (int i = 0; i < calls; ++i) {
      uint8_t b = 0;
      const aErr err = aStream_Read(stream, &b, 1);
      results.push_back(err == aErrNone ? b : -static_cast<int>(err));
    }
    return results;
  }

  ScriptedTransport inner;
  aStreamRef stream = nullptr;
};

constexpr int kNotReady = -static_cast<int>(aErrNotReady);
constexpr int kBadPacket = -static_cast<int>(aErrPacket);

}  // namespace

TEST(Crc8, MaximCheckValue) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc8_create(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xA1);
  EXPECT_TRUE(crc8_check(reinterpret_cast<const uint8_t*>(digits.data()), digits.size(), 0xA1));
  // A zero byte leaves a zero CRC unchanged, so leading zeros do not move the CRC away from 0.
  EXPECT_EQ(crc8_update(0, 0), 0);
  const uint8_t packet[4] = {0x11, 0x02, 0x00, 0x33};
  // The same CRC that closes the frame written in WrittenPacketsBecomeOneFrameEach.
  EXPECT_EQ(crc8_create(packet, 4), 0xA4);
}

// The Dallas/Maxim table as published: crc = table[crc ^ byte], so from 0 each byte gives
// its own entry.
TEST(Crc8, PublishedTable) {
  const uint8_t firstRow[16] = {0x00, 0x5E, 0xBC, 0xE2, 0x61, 0x3F, 0xDD, 0x83,
                                0xC2, 0x9C, 0x7E, 0x20, 0xA3, 0xFD, 0x1F, 0x41};
  const uint8_t lastRow[16] = {0x74, 0x2A, 0xC8, 0x96, 0x15, 0x4B, 0xA9, 0xF7,
                               0xB6, 0xE8, 0x0A, 0x54, 0xD7, 0x89, 0x6B, 0x35};
  // Only the first and last rows are checked: bytes 0..15 and 240..255.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(crc8_update(0, static_cast<uint8_t>(i)), firstRow[i]) << i;
    EXPECT_EQ(crc8_update(0, static_cast<uint8_t>(240 + i)), lastRow[i]) << 240 + i;
  }
}

// The examples of the original description of the encoding (without the frame delimiter).
TEST(Cobs, PublishedExamples) {
  const std::pair<Bytes, Bytes> examples[] = {
      {{0x00}, {0x01, 0x01}},
      {{0x00, 0x00}, {0x01, 0x01, 0x01}},
      {{0x00, 0x11, 0x00}, {0x01, 0x02, 0x11, 0x01}},
      {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {{0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
      {{0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
  };
  for (const auto& [plain, coded] : examples) {
    EXPECT_EQ(encode(plain), coded);
    uint8_t out[16];
    ASSERT_EQ(cobs_decode(coded.data(), coded.size(), out), plain.size());
    EXPECT_EQ(Bytes(out, out + plain.size()), plain);
  }
  // 0x01..0xFE: one full block of 254 bytes.
  Bytes run(254);
  for (int i = 0; i < 254; ++i) run[i] = static_cast<uint8_t>(i + 1);
  const Bytes coded = encode(run);
  // 1 code byte 0xFF, the 254 bytes, then a final code 1 for the empty block after a full one:
  // 256.
  ASSERT_EQ(coded.size(), 256u);
  EXPECT_EQ(coded[0], 0xFF);
  EXPECT_TRUE(std::equal(run.begin(), run.end(), coded.begin() + 1));
}

TEST(Cobs, EncodeAndDecode) {
  // Empty input still needs its single code byte.
  EXPECT_EQ(encode({}), Bytes({1}));
  EXPECT_EQ(encode({0}), Bytes({1, 1}));
  // Trace: code 3 covers 0x11, 0x02 and stands for the zero after them; the second code 3 covers
  // 0x33 and the CRC byte 0xA4.
  EXPECT_EQ(encode({0x11, 0x02, 0x00, 0x33, 0xA4}), Bytes({0x03, 0x11, 0x02, 0x03, 0x33, 0xA4}));
  const Bytes run(254, 0x42);
  const Bytes encoded = encode(run);
  ASSERT_EQ(encoded.size(), 256u);
  EXPECT_EQ(encoded.front(), 255);
  EXPECT_EQ(encoded.back(), 1);

  uint8_t out[16];
  const uint8_t example[5] = {0x03, 0x11, 0x22, 0x02, 0x33};
  ASSERT_EQ(cobs_decode(example, 5, out), 4u);
  EXPECT_EQ(Bytes(out, out + 4), Bytes({0x11, 0x22, 0x00, 0x33}));
  // Code 5 announces four more bytes but only one follows, so decoding returns 0.
  const uint8_t too_long[2] = {0x05, 0x11};
  EXPECT_EQ(cobs_decode(too_long, 2, out), 0u);
  // A zero inside encoded data is refused the same way.
  const uint8_t zero_code[4] = {0x02, 0x11, 0x00, 0x22};
  EXPECT_EQ(cobs_decode(zero_code, 4, out), 0u);
}

TEST(Cobs, InPlaceMatchesAndRoundTrips) {
  // A fixed seed keeps the 500 rounds the same on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    Bytes data(random() % 600);
    // About one byte in four is zero, so most buffers hold several code blocks.
    for (auto& b : data) b = (random() % 4 == 0) ? 0 : static_cast<uint8_t>(random());
    const Bytes expected = encode(data);
    Bytes buffer = data;
    // The in-place encoder needs the buffer grown to the worst-case size before it runs.
    buffer.resize(data.size() + data.size() / 254 + 2);
    ASSERT_EQ(cobs_encode_inplace(buffer.data(), data.size()), expected.size());
    buffer.resize(expected.size());
    ASSERT_EQ(buffer, expected);
    const size_t n = cobs_decode_inplace(buffer.data(), buffer.size());
    ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n)), data) << round;
  }
}

TEST_F(CobsFixture, WrittenPacketsBecomeOneFrameEach) {
  const uint8_t packet[4] = {0x11, 0x02, 0x00, 0x33};
  // Trace: address 0x11, length 2, data 0x00 0x33, CRC 0xA4 appended, COBS-encoded, then the zero
  // delimiter.
  EXPECT_EQ(aStream_Write(stream, packet, 4), aErrNone);
  EXPECT_EQ(inner.written, std::string("\x03\x11\x02\x03\x33\xA4\x00", 7));

  // Pooled packets, a packet split over two writes, and bytes the accumulator refuses.
  inner.written.clear();
  const uint8_t pooled[7] = {0x02, 0x01, 0x07, 0x04, 0x02, 0x08, 0x09};
  // Five bytes hold the whole first packet (2, 1, 7) and the start of the second (4, 2); the
  // second write brings its 8 and 9.
  EXPECT_EQ(aStream_Write(stream, pooled, 5), aErrNone);
  EXPECT_EQ(aStream_Write(stream, pooled + 5, 2), aErrNone);
  EXPECT_EQ(inner.written, frame_for(0x02, {0x07}) + frame_for(0x04, {0x08, 0x09}));

  inner.written.clear();
  const uint8_t bad[6] = {0x00, 0x06, 0x1D, 0x06, 0x01, 0x55};  // address 0, then length 29
  // The refused bytes produce no frame and the write still succeeds; only the well-formed packet
  // at the end is framed.
  EXPECT_EQ(aStream_Write(stream, bad, 6), aErrNone);
  EXPECT_EQ(inner.written, frame_for(0x06, {0x55}));

  // One byte through put is passed on unframed.
  inner.written.clear();
  const uint8_t one = 0x7E;
  EXPECT_EQ(aStream_Write(stream, &one, 1), aErrNone);
  // The byte is recorded in viaPut, not in the framed output.
  EXPECT_EQ(inner.viaPut, "\x7E");
}

TEST_F(CobsFixture, IntactFramesAreDeliveredBytePerCall) {
  inner.Feed(std::string("\x03\x11\x02\x03\x33\xA4\x00", 7));
  // Seven reads consume the seven frame bytes; only then does the packet come out: address, length
  // and data, with the CRC stripped.
  const std::vector<int> expected = {kNotReady, kNotReady, kNotReady, kNotReady, kNotReady, kNotReady, kNotReady,
                                     0x11,      0x02,      0x00,      0x33,      kNotReady};
  EXPECT_EQ(drain(12), expected);
}

TEST_F(CobsFixture, DamagedFramesAreRefusedAndTheNextOneStartsClean) {
  std::string bad_crc = frame_for(0x11, {0x00, 0x33});
  // The byte before the delimiter is the CRC (this frame is the one at the start of
  // WrittenPacketsBecomeOneFrameEach), so flipping one bit spoils only the check.
  bad_crc[bad_crc.size() - 2] ^= 0x01;
  inner.Feed(std::string(1, '\0') + bad_crc + frame_for(0x04, {0x42}));
  std::vector<int> results = drain(20);
  // The leading zero reads as nothing, the damaged frame fails at its delimiter.
  EXPECT_EQ(results[0], kNotReady);
  // Read 0 takes the leading zero, and reads 1..7 take the 7-byte frame, so its delimiter lands at
  // index bad_crc.size().
  EXPECT_EQ(results[bad_crc.size()], kBadPacket);
  std::vector<int> delivered;
  for (int r : results)
    if (r >= 0) delivered.push_back(r);
  EXPECT_EQ(delivered, (std::vector<int>{0x04, 0x01, 0x42}));
}

TEST_F(CobsFixture, LargestPacketFitsAndLongerFramesAreRefused) {
  Bytes data(28);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  const std::string largest = frame_for(0x02, data);
  // 31 raw bytes (address, length, 28 data, CRC) plus one code byte make 32; a zero CRC would
  // still give 32.
  ASSERT_EQ(largest.size(), 33u);  // 32 encoded bytes and the delimiter
  inner.Feed(largest);
  std::vector<int> delivered;
  for (int r : drain(70))
    if (r >= 0) delivered.push_back(r);
  // Address, length and 28 data bytes: 30.
  ASSERT_EQ(delivered.size(), 30u);
  EXPECT_EQ(delivered[1], 28);

  // 40 non-zero bytes: no valid frame is that long, whatever its CRC says.
  inner.Feed(std::string(40, '\x05') + std::string(1, '\0') + frame_for(0x04, {0x42}));
  std::vector<int> results = drain(60);
  // Reads 0..39 take the 0x05 bytes and read 40 takes the delimiter, where the over-long frame is
  // refused.
  EXPECT_EQ(results[40], kBadPacket);
  delivered.clear();
  for (int r : results)
    if (r >= 0) delivered.push_back(r);
  EXPECT_EQ(delivered, (std::vector<int>{0x04, 0x01, 0x42}));
}

// A port that is gone (an adapter pulled out) must show as a failure, or the link would
// wait for it for ever; anything else the transport says is "nothing yet".
TEST_F(CobsFixture, OnlyALostTransportIsAFailure) {
  // Each queued failure is met by one read, in this order.
  inner.Fail(aErrTimeout);
  inner.Fail(aErrEOF);
  inner.Fail(aErrIO);
  inner.Fail(aErrConnection);
  EXPECT_EQ(drain(4), (std::vector<int>{kNotReady, kNotReady, -static_cast<int>(aErrIO),
                                        -static_cast<int>(aErrConnection)}));
}
