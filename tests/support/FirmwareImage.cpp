/*
 * Works out expected flash contents either from a BirdImage or from a file. The file form checks
 * the header length, inflates everything after the header with zlib, splits the result into typed
 * blocks and hands them to the image form. The image form takes serial and descriptor addresses
 * from the first offsets block, patches each firmware payload where those addresses fall, and lays
 * the payloads out relative to flashStart with 0xFF in the gaps. Problems are reported through
 * ADD_FAILURE, so a bad file gives an empty or partial result rather than ending the test.
 */
#include "support/FirmwareImage.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

using birdsim::Bytes;

// Block type codes, compared with the low five bits of each block's type byte.
constexpr uint8_t kFirmware = 1;
constexpr uint8_t kOffsets = 2;
constexpr size_t kHeaderSize = 6;  // "bird" and the format version

uint32_t big_endian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Where [address, address + size) lies inside a payload loaded at base, if it lies wholly inside.
bool inside(uint32_t base, size_t payload, uint32_t address, size_t size, size_t* at) {
  // The sum is done in 64 bits so it cannot wrap. With base 0x1000 and a 16-byte payload, address
  // 0x100C and size 4 give 16, which fits; size 16 gives 28 and is refused.
  if (address < base || uint64_t{address} - base + size > payload) return false;
  *at = address - base;
  return true;
}

Bytes inflate_all(const Bytes& packed) {
  Bytes out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = uInt(packed.size());
  int result = Z_OK;
  // Inflates in 16 KiB chunks for as long as inflate returns Z_OK; Z_STREAM_END is the normal end,
  // and any other result is reported below.
  while (result == Z_OK) {
    uint8_t chunk[16384];
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
  }
  inflateEnd(&z);
  if (result != Z_STREAM_END) ADD_FAILURE() << "the BIRD file does not unpack";
  return out;
}

}  // namespace

std::string ExpectedFlash(const birdsim::BirdImage& image, uint32_t serial, uint32_t flashStart) {
  uint32_t serialAddress = 0, descriptorAddress = 0;
  // Only the first offsets block of at least 8 bytes counts; an address left at 0 turns that patch
  // off.
  for (const birdsim::Block& b : image.blocks)
    if (b.type == kOffsets && b.data.size() >= 8) {
      serialAddress = big_endian(b.data.data());
      descriptorAddress = big_endian(b.data.data() + 4);
      break;
    }
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", serial);

  std::string flash;
  for (const birdsim::Block& b : image.blocks) {
    if (b.type != kFirmware || b.data.size() < 4) continue;
    const uint32_t address = big_endian(b.data.data());
    Bytes payload(b.data.begin() + 4, b.data.end());
    size_t at = 0;
    if (serialAddress != 0 && inside(address, payload.size(), serialAddress, 4, &at))
      for (int i = 0; i < 4; ++i) payload[at + size_t(i)] = uint8_t(serial >> (8 * i));
    if (descriptorAddress != 0 && inside(address, payload.size(), descriptorAddress, 16, &at))
      for (size_t i = 0; i < 8; ++i) payload[at + 2 * i] = uint8_t(digits[i]);
    if (address < flashStart) {
      ADD_FAILURE() << "a firmware block below the flash";
      continue;
    }
    const size_t offset = address - flashStart;
    // Growing the string with 0xFF fills gaps: a 4-byte block at offset 16 in an empty flash gives
    // 16 bytes of 0xFF, then the block.
    if (flash.size() < offset + payload.size()) flash.resize(offset + payload.size(), '\xFF');
    std::copy(payload.begin(), payload.end(), flash.begin() + std::ptrdiff_t(offset));
  }
  return flash;
}

std::string ExpectedFlash(const std::string& birdFile, uint32_t serial, uint32_t flashStart) {
  std::ifstream in(birdFile, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < kHeaderSize) {
    ADD_FAILURE() << "not a BIRD file: " << birdFile;
    return "";
  }
  // Block count, then per block: type and flags in one byte, length, data; a checksum last.
  const Bytes unpacked = inflate_all(Bytes(file.begin() + kHeaderSize, file.end()));
  birdsim::BirdImage image;
  // Blocks start after the 4-byte count, and each needs a 5-byte header.
  size_t at = 4;
  const uint32_t count = unpacked.size() >= 4 ? big_endian(unpacked.data()) : 0;
  for (uint32_t n = 0; n < count && at + 5 <= unpacked.size(); ++n) {
    const uint8_t type = unpacked[at] & 0x1F;
    const size_t length = big_endian(unpacked.data() + at + 1);
    at += 5;
    // Comparing against size minus at keeps a huge length from overflowing the sum.
    if (length > unpacked.size() - at) {
      ADD_FAILURE() << "a block runs past the image in " << birdFile;
      break;
    }
    image.Raw(type, Bytes(unpacked.begin() + std::ptrdiff_t(at), unpacked.begin() + std::ptrdiff_t(at + length)));
    at += length;
  }
  return ExpectedFlash(image, serial, flashStart);
}
