/*
 * Reverses a chained XOR in place: key words unpack most significant byte first (0x11223344 gives
 * 11 22 33 44), byte 16 reuses stream byte 0, and byte 0 chains with zero.
 */
#include "recovery/LpcImageCode.h"

namespace {

constexpr size_t kKeyStreamSize = 16;

}  // namespace

void DecodeLpcPayload(uint8_t* payload, size_t length, const uint32_t key[4]) {
  uint8_t stream[kKeyStreamSize];
  for (uint32_t w = 0; w < 4; ++w)
    for (uint32_t b = 0; b < 4; ++b) stream[4 * w + b] = static_cast<uint8_t>(key[w] >> (24 - 8 * b));
  uint8_t previous = 0;
  for (size_t i = 0; i < length; ++i) {
    payload[i] = static_cast<uint8_t>(payload[i] ^ stream[i % kKeyStreamSize] ^ previous);
    previous = payload[i];
  }
}
