#pragma once
// Four words unique to one chip, read through its boot loader: the key by which the update
// server knows the chip, and by which an LPC recovery image is decoded.
#include <cstdint>

struct Fingerprint {
  uint32_t word[4] = {0, 0, 0, 0};
};

// The serial number that stands for "none known". An i.MX recovery loader answers with it, and
// the loader itself is stored and downloaded under it.
constexpr uint32_t SERIAL_NUMBER_UNKNOWN = 0xDEADDEAD;
