/*
 * Builds BIRD firmware files for simulations and can break them in chosen ways. Callers add blocks
 * in file order with chained calls, or through Parse from a line-per-block description. Image lays
 * the blocks out and encodes LPC firmware blocks when a key was set. It then applies the chosen
 * Breakage and appends a CRC-32. File compresses that image with zlib behind a six-byte
 * signature-and-version header, and WriteTo stores it. EncodeForChip, WithLpcBootChecksum and
 * CodeLikeBytes are helpers for building payloads.
 */
#include "sim/BirdWriter.h"

#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace birdsim {
namespace {

void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Loader and firmware blocks begin with their load address, big-endian, ahead of the payload.
Bytes address_and(uint32_t address, const Bytes& payload) {
  Bytes data;
  put32(data, address);
  data.insert(data.end(), payload.begin(), payload.end());
  return data;
}

// Info fields are exactly 16 bytes: longer text is cut, shorter text is padded with spaces.
std::string field16(const std::string& text) {
  std::string f = text.substr(0, 16);
  f.resize(16, ' ');
  return f;
}

// Base 0 accepts 0x-hex, leading-zero octal or decimal. The whole text must be used and fit 32
// bits, else it throws; empty text throws from stoull.
uint32_t number(const std::string& text) {
  size_t used = 0;
  const unsigned long long v = std::stoull(text, &used, 0);
  if (used != text.size() || v > UINT32_MAX) throw std::invalid_argument("bad number: " + text);
  return static_cast<uint32_t>(v);
}

// Two hex digits per byte, so "0011AA" gives 00 11 AA; an odd length is refused before parsing.
Bytes hex_bytes(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + hex);
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// file:PATH, hex:0011AA, text:abc, zero:N, code:N[:SEED]
Bytes payload(const std::string& text) {
  // The kind is the text before the first colon; with no colon the rest is empty, so "zero" alone
  // throws from number.
  const size_t colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (kind == "hex") return hex_bytes(rest);
  if (kind == "text") return Bytes(rest.begin(), rest.end());
  if (kind == "zero") return Bytes(number(rest), 0);
  if (kind == "code") {
    const size_t second = rest.find(':');
    // Without a second colon the seed is 1, so "code:64" equals "code:64:1".
    return CodeLikeBytes(number(rest.substr(0, second)), second == std::string::npos ? 1 : number(rest.substr(second + 1)));
  }
  if (kind == "file") {
    std::ifstream in(rest, std::ios::binary);
    if (!in) throw std::invalid_argument("cannot read " + rest);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  throw std::invalid_argument("unknown payload: " + text);
}

}  // namespace

// Loader blocks are type 0 and firmware blocks type 1; both carry their address in front of the
// data.
BirdImage& BirdImage::Loader(uint32_t address, const Bytes& data, uint8_t flags) {
  return Raw(0, address_and(address, data), flags);
}

BirdImage& BirdImage::Firmware(uint32_t address, const Bytes& data, uint8_t flags) {
  return Raw(1, address_and(address, data), flags);
}

BirdImage& BirdImage::Offsets(uint32_t serialAddress, uint32_t descriptorAddress) {
  Bytes data;
  put32(data, serialAddress);
  put32(data, descriptorAddress);
  return Raw(2, data);
}

BirdImage& BirdImage::Info(const std::string& build, const std::string& version, const std::string& serial,
                           const std::string& model) {
  // Four 16-byte fields make a 64-byte block; ShortInfo later cuts it to 20.
  const std::string text = field16(build) + field16(version) + field16(serial) + field16(model);
  return Raw(4, Bytes(text.begin(), text.end()));
}

BirdImage& BirdImage::Info(uint32_t build, const std::string& version, uint32_t serial, const std::string& model) {
  char hex[9];
  // Serial 0x1A2B becomes "00001A2B", while the build is written in decimal.
  std::snprintf(hex, sizeof hex, "%08X", serial);
  return Info(std::to_string(build), version, hex, model);
}

BirdImage& BirdImage::StartAddress(uint32_t address) {
  Bytes data;
  put32(data, address);
  return Raw(5, data);
}

// Only recorded here; Image applies the key to every firmware block, wherever this call comes in
// the order.
BirdImage& BirdImage::EncodeFor(const std::array<uint32_t, 4>& key) {
  encoded_ = true;
  key_ = key;
  return *this;
}

BirdImage& BirdImage::Raw(uint8_t type, const Bytes& data, uint8_t flags) {
  blocks.push_back({type, flags, data});
  return *this;
}

BirdImage& BirdImage::DeclaredCount(uint32_t count) {
  countGiven_ = true;
  count_ = count;
  return *this;
}

BirdImage& BirdImage::FormatVersion(uint16_t version) {
  formatVersion_ = version;
  return *this;
}

Bytes BirdImage::Image(Breakage breakage) const {
  std::vector<Block> list = blocks;
  for (Block& b : list) {
    if (breakage == Breakage::ShortInfo && b.type == 4) b.data.resize(20);
    if (breakage == Breakage::ShortOffsets && b.type == 2) b.data.resize(4);
  }
  // An image for one LPC chip is one it can boot: its vectors carry the boot checksum.
  if (encoded_)
    for (Block& b : list)
      if (b.type == 1 && b.data.size() > 4) {
        // Only a block loaded at address 0 holds the vector table and gets the boot checksum
        // before encoding; the address bytes stay plain.
        const bool vectors = b.data[0] == 0 && b.data[1] == 0 && b.data[2] == 0 && b.data[3] == 0;
        Bytes plain(b.data.begin() + 4, b.data.end());
        if (vectors) plain = WithLpcBootChecksum(plain);
        const Bytes coded = EncodeForChip(plain, key_);
        std::copy(coded.begin(), coded.end(), b.data.begin() + 4);
      }
  // Added after encoding, so these broken blocks are never encoded. The 2-byte loader is shorter
  // than an address, and the 64 KiB zero block compresses to little.
  if (breakage == Breakage::ShortLoader) list.insert(list.begin(), Block{0, 0, {0xAA, 0xBB}});
  if (breakage == Breakage::ExpandsTooMuch) list.push_back(Block{3, 0, Bytes(64 * 1024, 0)});

  Bytes image;
  // A declared count overrides the real one, even after blocks were added by a breakage.
  uint32_t count = countGiven_ ? count_ : static_cast<uint32_t>(list.size());
  if (breakage == Breakage::CountOffByOne) ++count;
  put32(image, count);
  size_t last_header = 0;
  for (const Block& b : list) {
    last_header = image.size();
    // Type in the low 5 bits and flags in the top 3: type 1 with flags 2 gives 0x41.
    image.push_back(static_cast<uint8_t>((b.type & 0x1F) | (b.flags << 5)));
    put32(image, static_cast<uint32_t>(b.data.size()));
    image.insert(image.end(), b.data.begin(), b.data.end());
  }
  // Rewrites the last block's length in place: BlockOverrun claims 16 bytes more than follow, and
  // BlockLengthWraps claims 0xFFFFFFFF.
  if (!list.empty() && (breakage == Breakage::BlockOverrun || breakage == Breakage::BlockLengthWraps)) {
    Bytes length;
    const uint32_t old = (uint32_t{image[last_header + 1]} << 24) | (uint32_t{image[last_header + 2]} << 16) |
                         (uint32_t{image[last_header + 3]} << 8) | image[last_header + 4];
    put32(length, breakage == Breakage::BlockOverrun ? old + 16 : 0xFFFFFFFFu);
    std::copy(length.begin(), length.end(), image.begin() + static_cast<long>(last_header) + 1);
  }
  // The CRC covers the image after any length rewrite, so it still matches and only the broken
  // field is wrong.
  put32(image, static_cast<uint32_t>(crc32(0, image.data(), static_cast<uInt>(image.size()))));
  return image;
}

Bytes BirdImage::File(Breakage breakage) const {
  const Bytes image = Image(breakage);
  uLongf size = compressBound(static_cast<uLong>(image.size()));
  Bytes compressed(size);
  if (compress2(compressed.data(), &size, image.data(), static_cast<uLong>(image.size()), 9) != Z_OK)
    throw std::runtime_error("compress failed");
  compressed.resize(size);
  // Halving the compressed stream cuts it before its end.
  if (breakage == Breakage::TruncatedStream) compressed.resize(compressed.size() / 2);

  // The header is the signature "bird" and the format version, big-endian. BadSignature changes
  // the second letter, and ZeroVersion clears the version's low byte.
  const uint8_t header[6] = {'b', breakage == Breakage::BadSignature ? uint8_t{'a'} : uint8_t{'i'}, 'r', 'd',
                             static_cast<uint8_t>(formatVersion_ >> 8),
                             breakage == Breakage::ZeroVersion ? uint8_t{0} : static_cast<uint8_t>(formatVersion_)};
  compressed.insert(compressed.begin(), header, header + sizeof header);
  return compressed;
}

void BirdImage::WriteTo(const std::string& path, Breakage breakage) const {
  const Bytes bytes = File(breakage);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

BirdImage BirdImage::Parse(const std::string& description) {
  BirdImage image;
  std::istringstream lines(description);
  std::string line;
  while (std::getline(lines, line)) {
    // Blank lines and lines starting with '#' are skipped; whitespace-only lines give an empty
    // kind, skipped further down.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    std::vector<std::string> args;
    uint8_t flags = 0;
    for (std::string w; words >> w;) {
      // A flags= word may stand anywhere on the line and is not counted among the values need
      // checks.
      if (w.rfind("flags=", 0) == 0)
        flags = static_cast<uint8_t>(number(w.substr(6)));
      else
        args.push_back(w);
    }
    auto need = [&](size_t n) {
      if (args.size() != n) throw std::invalid_argument("wrong number of values: " + line);
    };
    if (kind.empty()) continue;
    if (kind == "loader" || kind == "firmware") {
      need(2);
      const Bytes data = payload(args[1]);
      kind == "loader" ? image.Loader(number(args[0]), data, flags) : image.Firmware(number(args[0]), data, flags);
    } else if (kind == "offsets") {
      need(2);
      image.Offsets(number(args[0]), number(args[1]));
    } else if (kind == "info") {
      need(4);
      image.Info(args[0], args[1], args[2], args[3]);
    } else if (kind == "start") {
      need(1);
      image.StartAddress(number(args[0]));
    } else if (kind == "block") {
      need(2);
      image.Raw(static_cast<uint8_t>(number(args[0])), payload(args[1]), flags);
    } else if (kind == "key") {
      need(4);
      std::array<uint32_t, 4> key{};
      // Key words are read as hex, most significant first, as EncodeForChip expects.
      for (size_t i = 0; i < 4; ++i) key[i] = static_cast<uint32_t>(std::stoul(args[i], nullptr, 16));
      image.EncodeFor(key);
    } else if (kind == "count") {
      need(1);
      image.DeclaredCount(number(args[0]));
    } else if (kind == "version") {
      need(1);
      image.FormatVersion(static_cast<uint16_t>(number(args[0])));
    } else {
      throw std::invalid_argument("unknown line: " + line);
    }
  }
  return image;
}

Bytes EncodeForChip(const Bytes& payload, const std::array<uint32_t, 4>& key) {
  uint8_t stream[16];
  for (size_t w = 0; w < 4; ++w)
    for (size_t b = 0; b < 4; ++b) stream[4 * w + b] = static_cast<uint8_t>(key[w] >> (24 - 8 * b));
  Bytes out(payload.size());
  uint8_t previous = 0;
  for (size_t i = 0; i < payload.size(); ++i) {
    // Each byte is XORed with the stream byte and the previous plain byte. With stream 01 02,
    // plain 10 20 becomes 11 32.
    out[i] = static_cast<uint8_t>(payload[i] ^ stream[i % 16] ^ previous);
    previous = payload[i];
  }
  return out;
}

Bytes WithLpcBootChecksum(const Bytes& payload) {
  constexpr size_t kVectors = 8;
  // Fewer than eight 32-bit vectors leaves the payload as it is.
  if (payload.size() < 4 * kVectors) return payload;
  auto word = [&](size_t i) {
    return uint32_t{payload[4 * i]} | uint32_t{payload[4 * i + 1]} << 8 | uint32_t{payload[4 * i + 2]} << 16 |
           uint32_t{payload[4 * i + 3]} << 24;
  };
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < kVectors; ++i) sum += word(i);
  // The eighth little-endian word becomes minus the sum of the first seven, so all eight sum to 0:
  // a sum of 0x100 gives 0xFFFFFF00.
  const uint32_t check = 0u - sum;
  Bytes out = payload;
  for (size_t b = 0; b < 4; ++b) out[4 * (kVectors - 1) + b] = static_cast<uint8_t>(check >> (8 * b));
  return out;
}

Bytes CodeLikeBytes(size_t length, uint32_t seed) {
  // A small vocabulary of 4-byte "instructions" with random operands.
  Bytes out;
  out.reserve(length);
  // The same seed always gives the same bytes; seed 0 starts the state at 1.
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  static const uint8_t opcodes[8] = {0x46, 0x68, 0xF0, 0x2B, 0xBD, 0x47, 0xD1, 0x60};
  while (out.size() < length) {
    const uint32_t r = next();
    out.push_back(opcodes[r & 7]);
    out.push_back(static_cast<uint8_t>((r >> 3) & 0x1F));
    out.push_back(static_cast<uint8_t>(r >> 8));
    // Every fourth byte is zero about half the time; the final resize trims the last 4-byte group
    // to length.
    out.push_back((r >> 16) & 1 ? 0x00 : static_cast<uint8_t>(r >> 24));
  }
  out.resize(length);
  return out;
}

const std::vector<std::string>& BreakageNames() {
  // ParseBreakage casts a name's position to Breakage, so this list must keep the enum's order.
  static const std::vector<std::string> names = {
      "none",           "bad-signature", "zero-version",  "truncated-stream", "count-off-by-one", "block-overrun",
      "length-wraps",   "short-info",    "short-offsets", "short-loader",     "expands-too-much"};
  return names;
}

Breakage ParseBreakage(const std::string& name) {
  const auto& names = BreakageNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<Breakage>(i);
  throw std::invalid_argument("unknown breakage: " + name);
}

}  // namespace birdsim
