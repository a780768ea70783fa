#pragma once
// BIRD firmware files: "bird", a 2-byte format version, then one zlib stream holding the
// image: a block count, typed blocks and a checksum, all big-endian. The file is untrusted
// input; nothing in it may make the reader touch memory outside the unpacked image.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessaloom/unix/aFile.h"

enum BLOCK_TYPE : uint8_t {
  BLOCK_LOADER = 0,
  BLOCK_FIRMWARE = 1,
  BLOCK_OFFSETS = 2,
  BLOCK_INFO = 4,
  BLOCK_START_ADDRESS = 5,
};

// A view of one block inside its BirdFile's image; valid while that file lives unmoved.
struct BirdBlock {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t length = 0;
  uint32_t address = 0;  // load address for loader and firmware blocks, else 0
  uint8_t* data = nullptr;
};

uint32_t GetInt(const uint8_t* bytes);
uint16_t GetShort(const uint8_t* bytes);

class BirdFile {
 public:
  static constexpr uint32_t BIRD_FILE_SIGNATURE = 0x62697264;  // "bird"
  static constexpr uint32_t BIRD_FILE_VERSION = 0x0101;
  static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
  static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
  static constexpr size_t HEADER_SIZE = 6;
  static constexpr uint32_t INFO_BLOCK_SIZE = 64;
  static constexpr uint32_t OFFSETS_BLOCK_SIZE = 8;

  // Opens the file for reading: null, with the reason in words, when it cannot be. The path
  // forms below open the path as given; a file of the store comes with an opener that never
  // follows a link (StoreFolder::Reader).
  using Opener = std::function<aFileHandle(std::string* why)>;

  BirdFile() = default;
  // Throws std::runtime_error("Failed to load bird data") when the file cannot be loaded.
  explicit BirdFile(const char* path);
  // The same, path only naming the file that open opens.
  BirdFile(const std::string& path, Opener open);
  BirdFile(BirdFile&& other) noexcept;
  BirdFile& operator=(BirdFile&& other) noexcept;
  BirdFile(const BirdFile&) = delete;
  BirdFile& operator=(const BirdFile&) = delete;

  static bool VerifyFile(const char* path);
  // The same check; when it fails, why tells the reason in words.
  static bool VerifyFile(const char* path, std::string* why);
  static bool VerifyFile(const Opener& open, std::string* why);
  // Loads the file at path into this (empty) object without throwing: false when it does not
  // load, and Problem() says why.
  bool Open(const char* path);
  bool Open(const std::string& path, Opener open);

  bool Load();
  // True exactly when the file would load, found without holding its image: for checking a
  // large file that need not be kept.
  static bool Loads(const char* path);
  static bool Loads(const std::string& path, const Opener& open);
  bool DecompressData(const uint8_t* compressed, uint64_t length);
  bool ScanBlocks(uint8_t* image, uint32_t length);
  std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
  bool FindSerialNumberOffsets();
  bool ReplaceSerialNumber(uint32_t serial);
  bool DecodeFirmwareBlocks(const uint32_t* key);

  uint32_t GetSerialNumber() const;
  bool ValidateSerialNumber(uint32_t serial) const;
  uint32_t GetBuild() const;
  std::string GetVersion() const;
  // The information block's model field without its trailing spaces; empty without the block.
  std::string GetModel() const;
  bool HasInfo() const { return info_block() != nullptr; }
  bool ValidateModel(const char* model) const;
  bool DumpBlocks(BLOCK_TYPE type) const;

  const std::string& Path() const { return path; }
  uint32_t Signature() const { return signature; }
  uint32_t FormatVersion() const { return formatVersion; }
  uint32_t Checksum() const { return checksum; }
  uint32_t BlockCount() const { return blockCount; }
  const std::vector<BirdBlock>& Blocks() const { return blocks; }
  bool HasSerialOffsets() const { return hasSerialOffsets; }
  uint32_t SerialNumberAddress() const { return serialNumberAddress; }
  uint32_t DescriptorAddress() const { return descriptorAddress; }
  uint32_t ImageSize() const { return imageSize; }
  // The first thing found wrong by the last load or scan, in words; empty when nothing was. A
  // scan mismatch is one even though the load goes on with the blocks found.
  const std::string& Problem() const { return problem; }

 private:
  // The first information block that is long enough to hold all four fields.
  const BirdBlock* info_block() const;
  // Takes zlib's answer for the image just unpacked: its size, or the problem.
  bool unpacked(int result, unsigned long produced);
  std::string info_field(uint32_t offset, size_t width) const;
  void swap(BirdFile& other) noexcept;

  std::string path;
  Opener opener;  // how Load opens path
  uint32_t signature = 0;
  uint32_t formatVersion = 0;
  uint32_t checksum = 0;
  uint32_t blockCount = 0;
  std::vector<BirdBlock> blocks;
  bool hasSerialOffsets = false;
  uint32_t serialNumberAddress = 0;
  uint32_t descriptorAddress = 0;
  std::unique_ptr<uint8_t[]> image;
  uint32_t imageSize = 0;
  // Set by ScanBlocks when a block is cut off or too short to be transferred; such an image
  // must never reach a module, so the load fails.
  bool unusable = false;
  std::string problem;
  void note(const std::string& what) {
    if (problem.empty()) problem = what;
  }
};
