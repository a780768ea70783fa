#pragma once
// Replies of the i.MX boot ROM over its serial line, for the serial download tests.
#include <cstdint>
#include <vector>

// The security word, then the status word, each little-endian.
inline std::vector<uint8_t> SdpSerialReply(uint32_t status, uint32_t security = 0x56787856) {
  std::vector<uint8_t> r;
  for (int i = 0; i < 4; ++i) r.push_back(uint8_t(security >> (8 * i)));
  for (int i = 0; i < 4; ++i) r.push_back(uint8_t(status >> (8 * i)));
  return r;
}
