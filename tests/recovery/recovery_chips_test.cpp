// The chip families behind one interface: the walk that finds which one is on the port, and
// each family's own image rules, which refuse an image before anything reaches the chip.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "recovery/ImxChip.h"
#include "recovery/LpcChip.h"
#include "recovery/RecoveryChips.h"
#include "sim/BirdWriter.h"
#include "support/CaptureDisplay.h"

namespace {

using Probe = RecoveryChip::Probe;
using BlockType = RecoveryImage::BlockType;

// A chip whose probe answers as it is told, and counts how often it was asked.
class ScriptedChip : public RecoveryChip {
 public:
  ScriptedChip(Probe answer, uint32_t word) : answer_(answer), word_(word) {}
  const char* name() const override { return "scripted"; }
  Probe probe(RecoveryContext&, Fingerprint& fingerprint) override {
    ++probes;
    if (answer_ == Probe::READ) fingerprint.word[0] = word_;
    return answer_;
  }
  bool check(const RecoveryImage&, const Fingerprint&, std::string*) const override { return true; }
  bool recover(RecoveryContext&, const RecoveryImage&, const Fingerprint&) override { return true; }
  int probes = 0;

 private:
  Probe answer_;
  uint32_t word_;
};

constexpr std::array<uint32_t, 4> kKey = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};

Fingerprint fingerprint_of(const std::array<uint32_t, 4>& key) {
  Fingerprint f;
  for (int i = 0; i < 4; ++i) f.word[i] = key[i];
  return f;
}

RecoveryImage::Block block(BlockType type, uint32_t address, const birdsim::Bytes& bytes) {
  RecoveryImage::Block b;
  b.type = type;
  b.addressed = true;
  b.address = address;
  b.bytes = bytes;
  return b;
}

// An LPC recovery image as the server has it for the chip: encoded with its fingerprint, boot
// vectors at address 0, the end marker last.
RecoveryImage lpc_image() {
  RecoveryImage image;
  image.blocks.push_back(block(BlockType::FIRMWARE, 0x0000,
                               birdsim::EncodeForChip(birdsim::WithLpcBootChecksum(birdsim::CodeLikeBytes(512, 1)), kKey)));
  image.blocks.push_back(block(BlockType::FIRMWARE, 0x1000, birdsim::EncodeForChip(birdsim::CodeLikeBytes(256, 2), kKey)));
  image.blocks.push_back(block(BlockType::FIRMWARE, 0, birdsim::EncodeForChip({0xDE, 0xAD, 0xBE, 0xEF}, kKey)));
  return image;
}

}  // namespace

TEST(RecoveryChipWalk, TheFirstChipWhoseBootLoaderAnswersIsTheChip) {
  struct Case {
    const char* what;
    Probe first;
    Probe second;
    int found;  // 0: none, else which chip
    int secondProbes;
  };
  const Case cases[] = {
      {"the first reads its fingerprint", Probe::READ, Probe::READ, 1, 0},
      {"the first is silent, the second reads", Probe::SILENT, Probe::READ, 2, 1},
      // A chip that answered is that family's, fingerprint or not: no other family's boot
      // loader is tried on it.
      {"the first answers without a fingerprint", Probe::FAILED, Probe::READ, 0, 0},
      {"the first is silent, the second answers without one", Probe::SILENT, Probe::FAILED, 0, 1},
      {"nothing answers", Probe::SILENT, Probe::SILENT, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecoveryChipList chips;
    chips.push_back(std::make_unique<ScriptedChip>(c.first, 0x11111111));
    chips.push_back(std::make_unique<ScriptedChip>(c.second, 0x22222222));
    CaptureDisplay display;
    RecoveryContext context(display);
    Fingerprint fingerprint;
    RecoveryChip* chip = FindRecoveryChip(chips, context, fingerprint);
    EXPECT_EQ(chip, c.found == 0 ? nullptr : chips[c.found - 1].get());
    if (c.found != 0) {
      EXPECT_EQ(fingerprint.word[0], c.found == 1 ? 0x11111111u : 0x22222222u);
    }
    EXPECT_EQ(static_cast<ScriptedChip&>(*chips[0]).probes, 1);
    EXPECT_EQ(static_cast<ScriptedChip&>(*chips[1]).probes, c.secondProbes);
  }
  // The product's own list asks an LPC boot loader first: where none answers, its probe leaves
  // the port ready for a serial download ROM's next command.
  const RecoveryChipList product = RecoveryChips();
  ASSERT_EQ(product.size(), 2u);
  EXPECT_STREQ(product[0]->name(), "LPC");
  EXPECT_STREQ(product[1]->name(), "i.MX");
}

// The image is decoded for the chip to be checked, on a copy: checking it leaves it as it came,
// so it checks the same way again, and only the chip it was made for takes it.
TEST(RecoveryChipImages, AnLpcImageIsCheckedDecodedForTheChipAndLeftAsItCame) {
  const RecoveryImage image = lpc_image();
  const std::vector<RecoveryImage::Block> before = image.blocks;
  const LpcChip lpc;
  std::string why = "unchanged";
  EXPECT_TRUE(lpc.check(image, fingerprint_of(kKey), &why));
  EXPECT_EQ(why, "");
  EXPECT_TRUE(lpc.check(image, fingerprint_of(kKey), nullptr));
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(image.blocks[i].bytes, before[i].bytes) << i;

  std::array<uint32_t, 4> other = kKey;
  other[3] ^= 1;
  EXPECT_FALSE(lpc.check(image, fingerprint_of(other), &why));
  EXPECT_EQ(why, "the boot vectors at address 0 fail their checksum: the image is not for this chip");
}

// Each family refuses, with its own line, what it cannot write, before it opens the port or
// asks the update flow for anything.
TEST(RecoveryChipImages, EachFamilyRefusesWhatItCannotWriteBeforeTheChipIsTouched) {
  RecoveryImage unaddressed = lpc_image();
  unaddressed.blocks[1].addressed = false;
  RecoveryImage loaderOnly;
  loaderOnly.blocks.push_back(block(BlockType::LOADER, 0x20000000, birdsim::CodeLikeBytes(64, 3)));
  RecoveryImage nothing;

  LpcChip lpc;
  ImxChip imx;
  struct Case {
    const char* what;
    RecoveryChip* chip;
    const RecoveryImage* image;
    std::string why;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"LPC firmware without its load address", &lpc, &unaddressed, "firmware block 2 has no load address",
       {"Recovery image refused: firmware block 2 has no load address"}},
      {"LPC, nothing at all", &lpc, &nothing, "it holds no firmware", {"Recovery image refused: it holds no firmware"}},
      {"i.MX, a loader and no firmware", &imx, &loaderOnly, "The BIRD file holds no firmware blocks",
       {"The BIRD file holds no firmware blocks", "Failed to transfer firmware"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_FALSE(c.chip->check(*c.image, fingerprint_of(kKey), &why));
    EXPECT_EQ(why, c.why);

    CaptureDisplay display;
    RecoveryContext context(display);
    context.port = "/nonexistent/tty";  // a chip that tried to open it would say so
    context.baud = 115200;
    int steps = 0;
    context.disableSharing = [&](Marlovex::Tessaloom::Module&) { ++steps; return aErrNone; };
    context.countOnUsb = [&](uint32_t) { ++steps; return size_t{0}; };
    context.transferFirmware = [&](Marlovex::Tessaloom::Module&) { ++steps; return aErrNone; };
    EXPECT_FALSE(c.chip->recover(context, *c.image, fingerprint_of(kKey)));
    EXPECT_EQ(display.errors, c.errors);
    EXPECT_TRUE(display.info.empty());
    EXPECT_EQ(steps, 0);
  }
  std::string why = "unchanged";
  RecoveryImage firmware = loaderOnly;
  firmware.blocks.push_back(block(BlockType::FIRMWARE, 0, birdsim::CodeLikeBytes(64, 4)));
  EXPECT_TRUE(imx.check(firmware, Fingerprint{}, &why));
  EXPECT_EQ(why, "");
}
