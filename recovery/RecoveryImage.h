#pragma once
// A recovery image as the chips see it: the loader and firmware blocks of a firmware file, in
// file order, with their load addresses. The update flow makes it from the file it loaded, so
// that no chip depends on how that file is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RecoveryImage {
  enum class BlockType : uint8_t { LOADER, FIRMWARE };

  struct Block {
    BlockType type = BlockType::FIRMWARE;
    // The block begins with its load address (4 bytes, big-endian); a shorter block has none.
    bool addressed = false;
    uint32_t address = 0;
    // What follows the address; the whole block when it has none.
    std::vector<uint8_t> bytes;
  };

  std::string path;  // where the file was read from, for the lines that name it
  uint32_t build = 0;  // the build the file's information block names; 0 when it names none
  std::vector<Block> blocks;
  // The start address of the file's first start-address block, when that block holds one.
  std::optional<uint32_t> startAddress;

  std::vector<const Block*> Find(BlockType type) const {
    std::vector<const Block*> found;
    for (const Block& b : blocks)
      if (b.type == type) found.push_back(&b);
    return found;
  }
};
