// A BIRD file is unpacked while it is read, and -G checks a download without holding its image.
// Both must give exactly what unpacking the whole file at once gives, wherever the file's pieces
// and the image's windows fall.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/BirdWriter.h"
#include "support/Process.h"
#include "updater/BirdFile.h"

using birdsim::BirdImage;
using birdsim::Breakage;
using birdsim::Bytes;

namespace {

Bytes noise(size_t length, uint32_t seed) {
  Bytes b(length);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

void put_int(Bytes& image, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<uint8_t>(value >> shift));
}

// A file around any image at all: header, the image packed, then padding bytes that zlib never
// reads but that count in the 8-times room.
std::string wrap(const TempDir& dir, const std::string& name, const Bytes& image, size_t padding = 0) {
  uLongf packed = compressBound(static_cast<uLong>(image.size()));
  Bytes file(6 + packed);
  EXPECT_EQ(compress2(file.data() + 6, &packed, image.data(), static_cast<uLong>(image.size()), 9), Z_OK);
  file.resize(6 + packed);
  std::memcpy(file.data(), "bird\x01\x01", 6);
  file.insert(file.end(), padding, 0xA5);
  const std::string path = dir / name;
  WriteFile(path, std::string(file.begin(), file.end()));
  return path;
}

size_t packed_size(const Bytes& image) {
  uLongf packed = compressBound(static_cast<uLong>(image.size()));
  Bytes out(packed);
  compress2(out.data(), &packed, image.data(), static_cast<uLong>(image.size()), 9);
  return packed;
}

bool loads(const std::string& path) {
  try {
    BirdFile f(path.c_str());
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// An image of blocks with the given types and lengths (payload bytes from noise), a declared
// count, and a checksum; `cut` bytes taken off its end.
Bytes blocks(const std::vector<std::pair<uint8_t, uint32_t>>& list, size_t cut = 0) {
  Bytes image;
  put_int(image, static_cast<uint32_t>(list.size()));
  uint32_t seed = 1;
  for (const auto& [type, length] : list) {
    image.push_back(type);
    put_int(image, length);
    const Bytes payload = noise(length, seed++);
    image.insert(image.end(), payload.begin(), payload.end());
  }
  put_int(image, 0x12345678);
  image.erase(image.end() - static_cast<std::ptrdiff_t>(std::min(cut, image.size())), image.end());
  return image;
}

}  // namespace

TEST(BirdLoad, TheCheckWithoutTheImageGivesTheLoadsVerdictForEveryFile) {
  TempDir tmp;
  std::vector<std::string> files;
  BirdImage generic;
  generic.Loader(0x20000000, birdsim::CodeLikeBytes(300, 1))
      .Firmware(0x08000000, noise(150000, 2), 1)  // past one read piece and one window
      .Offsets(0x08000008, 0x08000020)
      .Info(1234, "2.10.3", 0x0000ABCD, "XYZ")
      .Firmware(0x08100000, birdsim::CodeLikeBytes(70000, 3));
  int i = 0;
  for (const std::string& breakage : birdsim::BreakageNames()) {
    const std::string path = tmp / ("generic-" + std::to_string(i++) + ".bird");
    generic.WriteTo(path, birdsim::ParseBreakage(breakage));
    files.push_back(path);
  }
  // Images made by hand: block headers that straddle the unpacking window, blocks that end
  // exactly at or one byte past the image's end, short and empty loader and firmware blocks,
  // images too short for a count and a checksum, bytes after the packed stream.
  const uint32_t window = 64 * 1024;
  const std::vector<Bytes> images = {
      {},
      {0, 0, 0},
      {0, 0, 0, 0, 1, 2, 3},
      {0, 0, 0, 1, 1, 0, 0, 0, 0},  // one firmware header of length 0 and nothing else
      blocks({}),
      blocks({{1, 4}}),
      blocks({{1, 3}}),
      blocks({{0, 0}, {4, 64}}),
      blocks({{3, 0}, {3, 0}, {3, 0}, {1, 10}}),
      blocks({{1, 100}}, 4),   // no checksum: the block still fits
      blocks({{1, 100}}, 5),   // the block runs one byte past the end
      blocks({{1, 100}}, 103),  // only part of the header is left
      blocks({{1, window - 4 - 5 - 2}, {0, 8}, {1, 200}}),  // the second header straddles the window
      blocks({{1, window - 4 - 5}, {0, 3}}),                // a short loader's header right at the window
      blocks({{1, window - 4 - 5 - 1}, {1, 2 * window}}, 6),  // runs past after two windows
      blocks({{4, 3 * window + 17}, {1, 5}}),
  };
  for (size_t k = 0; k < images.size(); ++k) files.push_back(wrap(tmp, "image-" + std::to_string(k) + ".bird", images[k], k % 3));
  // The 8-times room exactly filled, and one byte short of it.
  Bytes zeros;
  put_int(zeros, 1);
  zeros.push_back(4);
  put_int(zeros, 200000 - 13);
  zeros.resize(200000 - 4, 0);
  put_int(zeros, 0);
  ASSERT_EQ(zeros.size() % 8, 0u);
  const size_t packed = packed_size(zeros);
  ASSERT_LT(packed * 8, zeros.size());
  files.push_back(wrap(tmp, "room-exact.bird", zeros, zeros.size() / 8 - packed));
  files.push_back(wrap(tmp, "room-short.bird", zeros, zeros.size() / 8 - packed - 1));
  WriteFile(tmp / "header-only.bird", std::string("bird\x01\x01", 6));
  files.push_back(tmp / "header-only.bird");
  const std::string generic_file = files[0];
  const std::string whole = ReadFile(generic_file);
  WriteFile(tmp / "cut-short.bird", whole.substr(0, whole.size() - 1));
  files.push_back(tmp / "cut-short.bird");
  files.push_back(tmp / "missing.bird");

  size_t good = 0;
  for (const std::string& path : files) {
    const bool load = loads(path);
    EXPECT_EQ(BirdFile::Loads(path.c_str()), load) << path;
    good += load ? 1 : 0;
  }
  // Both verdicts are in the table, and the room decides between the last two of its kind.
  EXPECT_GT(good, 5u);
  EXPECT_LT(good, files.size() - 5);
  EXPECT_TRUE(loads(tmp / "room-exact.bird"));
  EXPECT_FALSE(loads(tmp / "room-short.bird"));
}

// Whatever the pieces the file is read in, every block carries the bytes it was written with,
// and the serial number lands where the offsets block says, even where a piece ends.
TEST(BirdLoad, BlocksCarryTheirBytesAcrossReadPieces) {
  TempDir tmp;
  const Bytes large = noise(300000, 7), small = birdsim::CodeLikeBytes(1000, 8);
  constexpr uint32_t kFlash = 0x08000000;
  for (const uint32_t at : {0u, 1u, 65535u - 4u, 65533u, 131070u, 300000u - 16u}) {
    BirdImage image;
    image.Loader(0x20000000, small).Firmware(kFlash, large).Offsets(kFlash + at, 0).Firmware(kFlash + 0x100000, small);
    const std::string path = tmp / "f.bird";
    image.WriteTo(path);
    BirdFile f(path.c_str());
    ASSERT_EQ(f.BlockCount(), image.blocks.size());
    for (size_t i = 0; i < image.blocks.size(); ++i) {
      ASSERT_EQ(f.Blocks()[i].length, image.blocks[i].data.size()) << i;
      EXPECT_EQ(std::memcmp(f.Blocks()[i].data, image.blocks[i].data.data(), f.Blocks()[i].length), 0) << i;
    }
    ASSERT_TRUE(f.ReplaceSerialNumber(0x40F5849A));
    Bytes expected = large;
    for (int k = 0; k < 4; ++k) expected[at + k] = static_cast<uint8_t>(0x40F5849Au >> (8 * k));
    const BirdBlock firmware = f.FindBlocks(BLOCK_FIRMWARE)[0];
    EXPECT_EQ(std::memcmp(firmware.data + 4, expected.data(), expected.size()), 0) << at;
    const BirdBlock other = f.FindBlocks(BLOCK_FIRMWARE)[1];
    EXPECT_EQ(std::memcmp(other.data + 4, small.data(), small.size()), 0) << at;
  }
}
