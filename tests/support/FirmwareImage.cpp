#include "support/FirmwareImage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "updater/BirdFile.h"

std::string ExpectedFlash(const std::string& birdFile, uint32_t serial) {
  BirdFile bird(birdFile.c_str());
  if (bird.HasSerialOffsets()) {
    EXPECT_TRUE(bird.ReplaceSerialNumber(serial));
  }
  std::string flash;
  for (const BirdBlock& block : bird.FindBlocks(BLOCK_FIRMWARE)) {
    const size_t end = size_t{block.address} + block.length - 4;
    if (flash.size() < end) flash.resize(end, '\xFF');
    std::copy(block.data + 4, block.data + block.length, flash.begin() + block.address);
  }
  return flash;
}
