/*
 * Reads BIRD firmware files and edits their unpacked image in place. Load opens the file through
 * the opener, unpacks the zlib stream into a buffer eight times the packed size, then ScanBlocks
 * splits the image into BirdBlock views that point into that buffer, and FindSerialNumberOffsets
 * reads addresses from the offsets block. Loads feeds the same unpacked bytes to a bird::BlockWalk
 * as they stream, keeping no image. Serial replacement, decoding, the info getters and the dump
 * all work through those views, so they depend on a scan having run. Only the first problem found
 * is kept, through note.
 */
#include "updater/BirdFile.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "ui/Log.h"
#include "recovery/LpcImageCode.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/unix/aFile.h"
#include "updater/BirdUnpack.h"

namespace {

// A block header is one byte of type and flags followed by a 4-byte big-endian length.
constexpr uint32_t kCountSize = 4;
constexpr uint32_t kChecksumSize = 4;
constexpr uint32_t kBlockHeaderSize = 5;
constexpr uint32_t kAddressSize = 4;
constexpr uint32_t kSerialSize = 4;
// The descriptor holds 8 digits, each in the low byte of a 2-byte unit, so it spans 16 bytes.
constexpr uint32_t kDescriptorDigits = 8;

// Used only in log lines and problem text.
const char* type_name(uint8_t type) {
  switch (type) {
    case BLOCK_LOADER: return "loader";
    case BLOCK_FIRMWARE: return "firmware";
    default: return "other";
  }
}

// Payload bytes [address, address + length - 4) of a loader or firmware block; true when the
// target range [at, at + size) lies wholly inside. 64-bit so no address can wrap.
bool payload_covers(const BirdBlock& block, uint32_t at, uint32_t size) {
  // Callers pass only blocks of at least 4 bytes. Example: address 0x1000 and length 0x104 give
  // the payload [0x1000, 0x1100); a 4-byte serial at 0x10FC fits, one at 0x10FD does not.
  const uint64_t begin = block.address;
  const uint64_t end = begin + (block.length - uint64_t{kAddressSize});
  return uint64_t{at} >= begin && uint64_t{at} + size <= end;
}

}  // namespace

// Big-endian; bytes 00 00 01 02 give 0x102. The caller must supply 4 readable bytes.
uint32_t GetInt(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

uint16_t GetShort(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

// A null path becomes an empty one, and the null opener makes the constructor below open that
// path.
BirdFile::BirdFile(const char* file) : BirdFile(file != nullptr ? file : "", nullptr) {}

// Without an opener the path itself is opened; a failed load throws, so a constructed object holds
// a file Load accepted.
BirdFile::BirdFile(const std::string& file, Opener open)
    : path(file), opener(open ? std::move(open) : bird::PathOpener(file)) {
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

// Starts from the default member values and trades places, leaving other empty.
BirdFile::BirdFile(BirdFile&& other) noexcept { swap(other); }

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this != &other) {
    // The old contents move into gone and are freed when this block ends; this then takes other's
    // contents and other gets the empty state.
    BirdFile gone(std::move(*this));
    swap(other);
  }
  return *this;
}

void BirdFile::swap(BirdFile& o) noexcept {
  std::swap(path, o.path);
  std::swap(opener, o.opener);
  std::swap(signature, o.signature);
  std::swap(formatVersion, o.formatVersion);
  std::swap(checksum, o.checksum);
  std::swap(blockCount, o.blockCount);
  std::swap(blocks, o.blocks);  // the views keep pointing into the image that moves with them
  std::swap(hasSerialOffsets, o.hasSerialOffsets);
  std::swap(serialNumberAddress, o.serialNumberAddress);
  std::swap(descriptorAddress, o.descriptorAddress);
  std::swap(image, o.image);
  std::swap(imageSize, o.imageSize);
  std::swap(unusable, o.unusable);
  std::swap(problem, o.problem);
}

bool BirdFile::VerifyFile(const char* file) { return VerifyFile(file, nullptr); }

bool BirdFile::VerifyFile(const char* file, std::string* why) {
  const std::string path = file != nullptr ? file : "";
  // The path is refused with "it is not a regular file" before any open when bird::RegularFile
  // says no; an open that fails reports errno in words.
  return VerifyFile([&path](std::string* reason) -> aFileHandle {
    if (!bird::RegularFile(path.c_str())) {
      *reason = "it is not a regular file";
      return nullptr;
    }
    aFileHandle handle = aFile_Open(path.c_str(), aFileModeRead);
    if (handle == nullptr) {
      *reason = std::string("it cannot be opened (") + std::strerror(errno) + ")";
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    }
    return handle;
  }, why);
}

bool BirdFile::VerifyFile(const Opener& open, std::string* why) {
  std::string reason;
  // Only the 6-byte header is read. The reason decides the result, so every failing branch must
  // set it; the opener sets it when it returns null.
  const bool good = [&] {
    aFileHandle handle = open(&reason);
    if (handle == nullptr) return false;
    uint8_t header[HEADER_SIZE] = {};
    uint64_t count = 0;
    aFile_Read(handle, header, sizeof header, &count);
    aFile_Close(&handle);
    if (count != sizeof header) {
      reason = "it is shorter than the 6-byte header";
    } else if (std::memcmp(header, "bird", 4) != 0) {
      reason = "it does not begin with the signature \"bird\"";
    } else if (header[4] == 0 || header[5] == 0) {
      char text[64];
      std::snprintf(text, sizeof text, "its format version %02X%02X has a zero byte", header[4], header[5]);
      reason = text;
    }
    return reason.empty();
  }();
  // why is written on success too, then empty.
  if (why != nullptr) *why = reason;
  return good;
}

bool BirdFile::Open(const char* file) { return Open(file != nullptr ? file : "", nullptr); }

bool BirdFile::Open(const std::string& file, Opener open) {
  // The new path and opener stay even when Load fails.
  path = file;
  opener = open ? std::move(open) : bird::PathOpener(file);
  return Load();
}

bool BirdFile::Load() {
  problem.clear();
  const char* file = path.c_str();
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", file);
  // The packed image is unpacked as it is read, so only the unpacked image is ever held whole.
  // The file still counts as read only when every byte of it was.
  if (!opener) opener = bird::PathOpener(path);
  // note keeps only the first problem, so the packed reader's reason for failing is what Problem
  // shows.
  bird::PackedFile packed(path, opener, [this](const std::string& what) { note(what); });
  if (!packed.IsOpen()) return false;
  // Example: 100,000 packed bytes give room for 800,000 unpacked ones; a larger image ends in
  // Z_BUF_ERROR.
  const auto capacity = static_cast<uint32_t>(packed.PackedSize() * 8);
  // Left uninitialised: zlib overwrites what it produces and nothing reads beyond that.
  image = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  uint32_t produced = 0;
  const int result = bird::Unpack(packed.Pieces(), image.get(), capacity, &produced);
  bool loaded = false;
  // The read is judged only after unpacking, since pieces are read as zlib consumes them; a short
  // read discards whatever was unpacked.
  if (!packed.ReadWhole()) {
    image.reset();
    imageSize = 0;
  } else {
    // The signature and version are recorded here, not checked; VerifyFile is what checks them.
    signature = GetInt(packed.Header());
    formatVersion = GetShort(packed.Header() + 4);
    // ScanBlocks must run first, since the offsets are read from its views. Success rests on
    // unusable alone, so a count or size mismatch is noted in Problem while the load still
    // succeeds.
    if (unpacked(result, produced)) {
      ScanBlocks(image.get(), imageSize);
      FindSerialNumberOffsets();
      loaded = !unusable;
    }
  }
  if (!FindBlocks(BLOCK_OFFSETS).empty()) {
    hasSerialOffsets = true;
    FindSerialNumberOffsets();
  }
  return loaded;
}

bool BirdFile::Loads(const char* file) {
  const std::string path = file != nullptr ? file : "";
  return Loads(path, bird::PathOpener(path));
}

// Mirrors Load without holding the image: the same packed reader, the same room, but bytes go to
// the walk as they are produced.
bool BirdFile::Loads(const std::string& file, const Opener& open) {
  Log::log(DEBUG_BirdFile, "BIRDFILE: Checking File [%s]\n", file.c_str());
  std::string problem;
  const auto note = [&problem](const std::string& what) {
    if (problem.empty()) problem = what;
  };
  bird::PackedFile packed(file, open, note);
  if (!packed.IsOpen()) return false;
  bird::BlockWalk walk;
  uint32_t produced = 0;
  // The same eight-times room as Load, so both agree on what is too large.
  const int result = bird::Unpack(
      packed.Pieces(), static_cast<uint32_t>(packed.PackedSize() * 8),
      [&walk](const uint8_t* bytes, size_t length) { walk.Take(bytes, length); }, &produced);
  // As in Load, an incomplete read fails before the zlib result is looked at.
  if (!packed.ReadWhole()) return false;
  if (result != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
    return false;
  }
  return walk.Usable();
}

bool BirdFile::DecompressData(const uint8_t* compressed, uint64_t length) {
  // The same eight-times room as Load; the new buffer replaces the old image before unpacking
  // starts.
  const auto capacity = static_cast<uint32_t>(length * 8);
  image = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  uint64_t left = length;
  // Hands the input to Unpack in pieces of at most 2^30 bytes, each call moving on: 3 GiB of input
  // goes as three pieces of 1 GiB.
  const auto next = [&](const uint8_t** at) -> size_t {
    const auto count = static_cast<size_t>(std::min<uint64_t>(left, uint64_t{1} << 30));
    *at = compressed + (length - left);
    left -= count;
    return count;
  };
  uint32_t produced = 0;
  return unpacked(bird::Unpack(next, image.get(), capacity, &produced), produced);
}

// Old views are dropped whatever the result, so none survives a new unpack.
bool BirdFile::unpacked(int result, unsigned long produced) {
  blocks.clear();
  blockCount = 0;
  if (result != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
    note("its firmware image does not unpack (zlib error " + std::to_string(result) +
         (result == Z_BUF_ERROR ? ": larger than 8 times the packed image, or cut short)" : ")"));
    imageSize = 0;
    return false;
  }
  imageSize = static_cast<uint32_t>(produced);
  return true;
}

bool BirdFile::ScanBlocks(uint8_t* data, uint32_t length) {
  blockCount = 0;
  blocks.clear();
  checksum = 0;
  unusable = false;
  problem.clear();
  // At least 8 bytes are needed: the 4-byte count and the 4-byte checksum, even with no blocks.
  if (data == nullptr || length < kCountSize + kChecksumSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Image of %u bytes is too short for a block count and checksum\n", length);
    note("its image has " + std::to_string(length) + " bytes, too few for a block count and a checksum");
    return false;
  }
  // The cursor only ever moves forward by lengths already checked against what remains;
  // more than 4 bytes left always holds a whole 5-byte block header.
  uint8_t* cursor = data;
  uint32_t remaining = length;
  // The declared count is only compared at the end; the walk is driven by the bytes remaining.
  const uint32_t declared = GetInt(cursor);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(declared));
  cursor += kCountSize;
  remaining -= kCountSize;
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  // Example: 17 bytes after the count hold one block with 8 data bytes (5 + 8) and then the
  // checksum; the loop stops when 4 remain.
  while (remaining > kChecksumSize) {
    BirdBlock block;
    // Low 5 bits are the type, top 3 the flags: byte 0x21 is type 1 (firmware) with flags 1.
    block.type = cursor[0] & BirdFile::BIRD_FILE_TYPE_MASK;
    block.flags = static_cast<uint8_t>((cursor[0] & BirdFile::BIRD_FILE_FLAG_MASK) >> 5);
    block.length = GetInt(cursor + 1);
    // remaining is at least 5 here, so the 64-bit subtraction cannot wrap.
    if (uint64_t{block.length} > uint64_t{remaining} - kBlockHeaderSize) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Block %u (type %02X) of %u bytes runs past the end of the image (%u left)\n",
               blockCount, block.type, block.length, remaining - kBlockHeaderSize);
      note("block " + std::to_string(blockCount + 1) + " (type " + std::to_string(block.type) + ") claims " +
           std::to_string(block.length) + " bytes, but only " + std::to_string(remaining - kBlockHeaderSize) +
           " are left in the image");
      unusable = true;
      break;
    }
    cursor += kBlockHeaderSize;
    remaining -= kBlockHeaderSize;
    // data points just past the header, inside the image.
    block.data = cursor;
    if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) {
      // A loader or firmware block begins with its big-endian load address; one too short for it
      // makes the image unusable, yet the walk goes on.
      if (block.length >= kAddressSize) {
        block.address = GetInt(block.data);
      } else {
        Log::log(DEBUG_BirdFile, "BIRDFILE: %s block %u has %u bytes, too short for its load address\n",
                 type_name(block.type), blockCount, block.length);
        note(std::string(type_name(block.type)) + " block " + std::to_string(blockCount + 1) + " has " +
             std::to_string(block.length) + " bytes, too few for its 4-byte load address");
        unusable = true;
      }
    }
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, static_cast<int>(block.length));
    // Logs the information block as four 16-byte fields; %16.16s reads at most 16 bytes of each.
    if (block.type == BLOCK_INFO && block.length >= BirdFile::INFO_BLOCK_SIZE)
      for (uint32_t field = 0; field < BirdFile::INFO_BLOCK_SIZE; field += 16)
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", reinterpret_cast<const char*>(block.data + field));
    cursor += block.length;
    remaining -= block.length;
    ++blockCount;
    blocks.push_back(block);
  }

  // The checksum is only read after a clean walk, and is stored, not verified.
  if (!unusable && remaining >= kChecksumSize) {
    checksum = GetInt(cursor);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
    remaining -= kChecksumSize;
  }
  bool ok = !unusable;
  // Bytes left after the checksum, or 1 to 3 bytes too few to hold one, fail the scan.
  if (remaining > 0) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(remaining));
    note(std::to_string(remaining) + " bytes are left over after the blocks and the checksum");
    ok = false;
  }
  if (blockCount != declared) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             static_cast<int>(blockCount), static_cast<int>(declared));
    note("the image declares " + std::to_string(declared) + " blocks but holds " + std::to_string(blockCount));
    ok = false;
  }
  // The result reports every mismatch; Load looks only at unusable.
  return ok;
}

// The copies still point into this file's image.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& b : blocks)
    if (b.type == type) found.push_back(b);
  return found;
}

// Only the first offsets block counts: its first 4 bytes give the serial number address and the
// next 4 the descriptor address, both big-endian.
bool BirdFile::FindSerialNumberOffsets() {
  if (blockCount == 0) return false;
  for (const BirdBlock& b : blocks) {
    if (b.type != BLOCK_OFFSETS) continue;
    // A block too short for both addresses names none, so no serial number is inserted.
    serialNumberAddress = b.length >= OFFSETS_BLOCK_SIZE ? GetInt(b.data) : 0;
    descriptorAddress = b.length >= OFFSETS_BLOCK_SIZE ? GetInt(b.data + 4) : 0;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serialNumberAddress), static_cast<int>(descriptorAddress));
    return true;
  }
  return false;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
  const std::string digits = aDefs_SerialText(serial);
  bool replaced = false;
  for (BirdBlock& b : blocks) {
    // Every firmware block is tried, so an address inside any of them is written.
    if (b.type != BLOCK_FIRMWARE || b.length < kAddressSize) continue;
    uint8_t* payload = b.data + kAddressSize;
    if (serialNumberAddress != 0) {
      if (payload_covers(b, serialNumberAddress, kSerialSize)) {
        // Example: load address 0x1000 and serial address 0x1010 put the serial 0x10 bytes into
        // the payload.
        uint8_t* at = payload + (serialNumberAddress - b.address);
        // The serial is little-endian in the payload, unlike the file's fields: 0x12345678 is
        // written as 78 56 34 12.
        const uint32_t old = uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", old, serial);
        for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(serial >> (8 * i));
      }
      replaced = true;
    }
    if (descriptorAddress != 0) {
      if (payload_covers(b, descriptorAddress, 2 * kDescriptorDigits)) {
        uint8_t* at = payload + (descriptorAddress - b.address);
        // Each digit goes into the even byte of its 2-byte unit; the odd bytes stay as they were.
        for (uint32_t i = 0; i < kDescriptorDigits; ++i) at[2 * i] = static_cast<uint8_t>(digits[i]);
        replaced = true;
      }
    }
  }
  return replaced;
}

// Each firmware payload after its load address is decoded in place; the result is true whatever
// happens.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t* key) {
  for (BirdBlock& block : blocks) {
    if (block.type != BLOCK_FIRMWARE || block.length < kAddressSize) continue;
    DecodeLpcPayload(block.data + kAddressSize, block.length - kAddressSize, key);
  }
  return true;
}

const BirdBlock* BirdFile::info_block() const {
  for (const BirdBlock& b : blocks)
    if (b.type == BLOCK_INFO && b.length >= INFO_BLOCK_SIZE) return &b;
  return nullptr;
}

// Reads up to width bytes at offset, stopping at the first zero byte. The block holds at least 64
// bytes, and every caller keeps offset + width within 64. Empty without an information block.
std::string BirdFile::info_field(uint32_t offset, size_t width) const {
  const BirdBlock* info = info_block();
  if (info == nullptr) return "";
  const char* field = reinterpret_cast<const char*>(info->data + offset);
  return std::string(field, strnlen(field, width));
}

uint32_t BirdFile::GetSerialNumber() const {
  uint32_t serial = 0;
  // Up to 8 hex digits, stopping at the first other character: "00A1F3 " gives 0xA1F3, and a field
  // without a leading hex digit gives 0.
  for (char c : info_field(32, 8)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    serial = (serial << 4) | static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10));
  }
  return serial;
}

// Without an information block the serial reads as 0, so only 0 validates.
bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return serial == GetSerialNumber(); }

uint32_t BirdFile::GetBuild() const {
  uint64_t build = 0;
  // Decimal digits up to the first other character, at most 15, which 64 bits always hold:
  // "123abc" gives 123.
  for (char c : info_field(0, 15)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    build = build * 10 + static_cast<uint64_t>(c - '0');
  }
  // A number that does not fit names no real build.
  return build > UINT32_MAX ? 0 : static_cast<uint32_t>(build);
}

std::string BirdFile::GetVersion() const {
  // Up to 15 bytes at offset 16, cut at the first space: "2.4.1 beta" gives "2.4.1".
  std::string version = info_field(16, 15);
  const size_t space = version.find(' ');
  if (space != std::string::npos) version.resize(space);
  return version;
}

std::string BirdFile::GetModel() const {
  std::string field = info_field(48, 16);
  while (!field.empty() && field.back() == ' ') field.pop_back();
  return field;
}

bool BirdFile::ValidateModel(const char* model) const {
  if (model == nullptr || info_block() == nullptr) return false;
  std::string field = info_field(48, 16);
  while (!field.empty() && field.back() == ' ') field.pop_back();
  const size_t length = std::strlen(model);
  // A prefix match: "AB1" matches the field "AB12", and an empty model matches any information
  // block.
  if (length > field.size() || field.compare(0, length, model) != 0) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
  return true;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
  // Writes to stdout whatever the log mask.
  std::printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
  std::string gathered;
  for (const BirdBlock& b : blocks) {
    if (b.type != type) continue;
    for (uint32_t i = 0; i < b.length; ++i) {
      // Every 50 bytes a row starts with its offset, after the printable text of the row before;
      // the first row's text is empty.
      if (i % 50 == 0) {
        std::printf(" %s\r\n%06d: ", gathered.c_str(), static_cast<int>(i));
        gathered.clear();
      }
      const unsigned char c = b.data[i];
      // Bytes that do not print show as spaces.
      gathered += std::isprint(c) ? static_cast<char>(c) : ' ';
      std::printf("%02X ", c);
    }
    std::printf(" %s\n", gathered.c_str());
    gathered.clear();
  }
  std::printf("\n");
  return true;
}
