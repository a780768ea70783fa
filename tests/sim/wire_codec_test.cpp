// The stand-ins' own framing against the examples the wire format is known by, and against the
// library's codec: the two are written apart, so each checks the other.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sim/WireCodec.h"
#include "tessaloom/common/aCOBS.h"
#include "tessaloom/common/aPacket.h"
#include "tessaloom/common/aUEI.h"

namespace wire = modulesim::wire;
using Bytes = std::vector<uint8_t>;

TEST(WireCodec, KnownFramesSumsAndEncodings) {
  const std::string digits = "123456789";
  // The CRC of the nine ASCII digits must come out as 0xA1.
  EXPECT_EQ(wire::Crc8(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xA1);
  // The packet is followed by its CRC, COBS-encoded and ended by a zero: 4 bytes in, 7 out.
  EXPECT_EQ(wire::Frame({0x11, 0x02, 0x00, 0x33}), (Bytes{0x03, 0x11, 0x02, 0x03, 0x33, 0xA4, 0x00}));
  // Even empty input needs one code byte, and a lone zero gives two.
  EXPECT_EQ(wire::CobsEncode({}), (Bytes{1}));
  EXPECT_EQ(wire::CobsEncode({0}), (Bytes{1, 1}));
  const Bytes run(254, 0x42);
  Bytes encoded(256, 0x42);  // code 255, the 254 bytes, then an empty last block
  encoded.front() = 0xFF;
  encoded.back() = 1;
  EXPECT_EQ(wire::CobsEncode(run), encoded);
  // Decoding the 256 bytes restores the 254-byte run exactly.
  EXPECT_EQ(wire::CobsDecode(encoded), run);
  // Unframe takes the frame without its trailing zero.
  EXPECT_EQ(wire::Unframe({0x03, 0x11, 0x02, 0x03, 0x33, 0xA4}), (Bytes{0x11, 0x02, 0x00, 0x33}));

  struct Refused {
    const char* what;
    Bytes encoded;
  };
  const Refused refused[] = {
      {"a wrong CRC", {0x03, 0x11, 0x02, 0x03, 0x33, 0xA5}},
      {"a length that is not the packet's", {0x03, 0x11, 0x03, 0x03, 0x33, 0xA4}},
      {"a block past the end", {0x07, 0x11, 0x02}},
      {"a zero inside", {0x03, 0x11, 0x00, 0x03, 0x33, 0xA4}},
      {"too short for address, length and CRC", {0x03, 0x11, 0x02}},
      {"address 0", wire::CobsEncode({0x00, 0x00, 0x00})},
  };
  for (const Refused& r : refused) EXPECT_FALSE(wire::Unframe(r.encoded).has_value()) << r.what;
}

TEST(WireCodec, AgreesWithTheLibraryOnEveryPacketShape) {
  // The fixed seed makes a failure repeat with the same packets.
  std::mt19937 random(20);
  for (int n = 0; n < 2000; ++n) {
    const size_t length = random() % 29;
    // Addresses run from 1 to 255, since address 0 is refused, and about one data byte in four is
    // zero.
    Bytes packet{uint8_t(1 + random() % 255), uint8_t(length)};
    for (size_t i = 0; i < length; ++i) packet.push_back(uint8_t(random() % 4 == 0 ? 0 : random()));
    Bytes body = packet;
    body.push_back(crc8_create(packet.data(), packet.size()));
    // The buffer has room for the encoder's output, is cut to the length it returns, and then gets
    // the closing zero.
    Bytes theirs(body.size() + 2);
    theirs.resize(cobs_encode(body.data(), body.size(), theirs.data()));
    theirs.push_back(0);
    ASSERT_EQ(wire::Frame(packet), theirs) << n;
    ASSERT_EQ(wire::Unframe(Bytes(theirs.begin(), theirs.end() - 1)), packet) << n;
  }
  for (int command = 0; command < 256; ++command) {
    aPacket p{};
    p.validity = aPACKET_VALIDITY;
    p.dataSize = 3;
    p.data[0] = uint8_t(command);
    EXPECT_EQ(wire::IsUeiCommand(uint8_t(command)), aUEI_isUEIPayload(&p)) << command;
  }
}
