#pragma once
// Four words unique to one chip, read through its boot loader: the key by which the update
// server knows the chip, and by which an LPC recovery image is decoded.
#include <cstdint>

struct Fingerprint {
  uint32_t word[4] = {0, 0, 0, 0};
};

// The serial number that stands for "none known". A module's loader answers with it (the i.MX
// recovery loader and the update flow's loader alike), and the recovery loader is stored and
// downloaded under it.
constexpr uint32_t SERIAL_NUMBER_UNKNOWN = 0xDEADDEAD;
