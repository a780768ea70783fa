#include "support/FirmwareImage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "updater/BirdFile.h"

std::string ExpectedFlash(const std::string& birdFile, uint32_t serial, uint32_t flashStart) {
  BirdFile bird(birdFile.c_str());
  if (bird.HasSerialOffsets()) {
    EXPECT_TRUE(bird.ReplaceSerialNumber(serial));
  }
  std::string flash;
  for (const BirdBlock& block : bird.FindBlocks(BLOCK_FIRMWARE)) {
    if (block.address < flashStart) {
      ADD_FAILURE() << "a firmware block below the flash";
      continue;
    }
    const size_t offset = block.address - flashStart;
    const size_t end = offset + block.length - 4;
    if (flash.size() < end) flash.resize(end, '\xFF');
    std::copy(block.data + 4, block.data + block.length, flash.begin() + std::ptrdiff_t(offset));
  }
  return flash;
}
