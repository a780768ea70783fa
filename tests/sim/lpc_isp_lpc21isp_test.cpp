// The simulated LPC boot ROM checked against an ISP client nobody here wrote: Debian's lpc21isp
// detects the part on the stand-in's pseudo-terminal and programs a binary image into it.
//
// Where the tool and our description of the ROM part ways, the stand-in keeps to ours, and
// these tests check only what both share: the autobaud handshake with echo on, unlock, boot
// code version and part id, prepare and erase sector by sector, "W" into RAM in uuencoded lines
// with a sum after every 20 lines, copy to flash, and go. (The tool rounds each "W" up to whole
// 45-byte lines, 4140 bytes for a 4096-byte sector; the stand-in takes any count that is a
// multiple of 4. The tool rewrites the vector-table checksum at 0x1C, so the image written here
// already carries a valid one. It also copies a short last chunk with whatever its RAM held
// behind it, so the flash is compared with the image over the image's own length.)
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/BirdWriter.h"
#include "sim/LpcIspPty.h"
#include "support/Process.h"

namespace {

const char kTool[] = "/usr/bin/lpc21isp";

struct Lpc21isp : testing::Test {
  void SetUp() override {
    if (access(kTool, X_OK) != 0) GTEST_SKIP() << "lpc21isp is not installed (scripts/deps.sh installs it)";
  }
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    ProcessOptions options;
    options.timeoutMs = 60000;
    return RunProcess(args, options);
  }
  TempDir dir;
  lpcsim::LpcIspPty chip;
};

// Code whose first eight words sum to 0, as the boot ROM wants of valid user code.
birdsim::Bytes image_with_valid_vectors(size_t length) {
  birdsim::Bytes image = birdsim::CodeLikeBytes(length, 77);
  uint32_t sum = 0;
  for (size_t w = 0; w < 7; ++w)
    sum += uint32_t{image[4 * w]} | uint32_t{image[4 * w + 1]} << 8 | uint32_t{image[4 * w + 2]} << 16 |
           uint32_t{image[4 * w + 3]} << 24;
  const uint32_t check = 0u - sum;
  for (size_t b = 0; b < 4; ++b) image[0x1C + b] = static_cast<uint8_t>(check >> (8 * b));
  return image;
}

}  // namespace

TEST_F(Lpc21isp, DetectsThePart) {
  const std::string file = dir / "image.bin";
  WriteFile(file, std::string(1024, '\xFF'));
  const ProcessResult r = Run({"-detectonly", file, chip.Path(), "115200", "14746"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("LPC1768"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x26013F37"), std::string::npos) << r.out;
  chip.With([](lpcsim::LpcIspCore& core) {
    EXPECT_TRUE(core.Synchronised());
    EXPECT_EQ(core.SyncBaud(), 115200u);
    EXPECT_EQ(core.CrystalKHz(), 14746u);
    EXPECT_EQ(core.Seen('J'), 1u);
    EXPECT_EQ(core.Erases(), 0u);
  });
}

TEST_F(Lpc21isp, ProgramsABinaryImageThatTheFlashThenHolds) {
  const birdsim::Bytes image = image_with_valid_vectors(9000);
  const std::string file = dir / "image.bin";
  WriteFile(file, std::string(image.begin(), image.end()));
  const ProcessResult r = Run({"-bin", file, chip.Path(), "57600", "14746"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  chip.With([&](lpcsim::LpcIspCore& core) {
    birdsim::Bytes expected(lpcsim::LpcIspCore::kFlashSize, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    // The tool copies its last chunk (808 bytes) as 1024 and fills the tail from whatever its
    // RAM held: only the image's own bytes, and the untouched flash after that copy, are checked.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), core.Flash().begin()));
    EXPECT_TRUE(std::equal(expected.begin() + 0x2400, expected.end(), core.Flash().begin() + 0x2400));
    EXPECT_EQ(core.SyncBaud(), 57600u);
    EXPECT_EQ(core.HostBauds(), std::set<uint32_t>{57600});
    EXPECT_EQ(core.Overprogrammed(), 0u);
    EXPECT_EQ(core.Resends(), 0u);
    EXPECT_TRUE(core.Running());
    EXPECT_EQ(core.GoAddress(), 0u);
    // Sector 0, where the checksum lives, is copied last.
    ASSERT_FALSE(core.CopyAddresses().empty());
    EXPECT_EQ(core.CopyAddresses().back(), 0u);
  });
}
