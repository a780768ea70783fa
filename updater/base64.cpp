/*
 * Converts between bytes and standard base64 text, either in one call that returns a malloc'd
 * buffer or through Base64Decoder, which takes text in pieces. Both decoders use one lookup table
 * built at compile time that maps each alphabet character to its 6-bit value and every other byte,
 * '=' included, to kInvalid. Base64Decoder keeps up to three leftover characters between Feed
 * calls and decodes each whole group of four into batch_. It passes the batch to Output when the
 * next group would overflow it, and at Finish.
 */
#include "updater/base64.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  // Values 0 to 63 never set either of the top two bits, which the 0xC0 tests below rely on to
  // spot kInvalid.
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

}  // namespace

uint8_t* base64_decode(const char* text, size_t length, size_t* decodedLength) {
  if (decodedLength != nullptr) *decodedLength = 0;
  // Empty text is accepted and yields a one-byte buffer holding only the terminating zero, with
  // length 0.
  if (text == nullptr || length % 4 != 0) return nullptr;
  size_t padding = 0;
  if (length >= 1 && text[length - 1] == '=') ++padding;
  if (length >= 2 && text[length - 2] == '=') {
    if (padding == 0) return nullptr;  // "x=y" is no valid ending
    ++padding;
  }
  // Example: 8 characters ending in "==" give 8/4*3-2 = 4 bytes.
  const size_t size = length / 4 * 3 - padding;
  auto* out = static_cast<uint8_t*>(std::malloc(size + 1));
  if (out == nullptr) return nullptr;

  const auto* in = reinterpret_cast<const unsigned char*>(text);
  // The padded last group is decoded apart because '=' maps to kInvalid and would fail the check
  // in this loop.
  const size_t full = padding > 0 ? length - 4 : length;  // groups without padding
  size_t o = 0;
  for (size_t i = 0; i < full; i += 4) {
    const uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    if ((a | b | c | d) & 0xC0) {  // only kInvalid has either top bit set
      std::free(out);
      return nullptr;
    }
    const uint32_t group = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    out[o++] = static_cast<uint8_t>(group >> 16);
    out[o++] = static_cast<uint8_t>(group >> 8);
    out[o++] = static_cast<uint8_t>(group);
  }
  if (padding > 0) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = 0;
      // Padded places count as zero bits; with two '=' only the first two characters are looked
      // up.
      if (k < 4 - padding) {
        v = kDecode[in[full + k]];
        if (v == kInvalid) {
          std::free(out);
          return nullptr;
        }
      }
      group = (group << 6) | v;
    }
    // Writes from the top byte down until size is reached: one byte after two '=', two bytes after
    // one.
    for (int shift = 16; o < size; shift -= 8) out[o++] = static_cast<uint8_t>(group >> shift);
  }
  out[size] = 0;
  if (decodedLength != nullptr) *decodedLength = size;
  return out;
}

char* base64_encode(const uint8_t* bytes, size_t length, size_t* encodedLength) {
  if (encodedLength != nullptr) *encodedLength = 0;
  if (bytes == nullptr && length != 0) return nullptr;
  // Four characters for each started group of three bytes: 4 bytes give (4+2)/3*4 = 8.
  const size_t size = (length + 2) / 3 * 4;
  auto* out = static_cast<char*>(std::malloc(size + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (i + 1 < length ? uint32_t{bytes[i + 1]} << 8 : 0) |
                           (i + 2 < length ? uint32_t{bytes[i + 2]} : 0);
    out[o++] = kAlphabet[(group >> 18) & 63];
    out[o++] = kAlphabet[(group >> 12) & 63];
    // A short final group ends in '=': one leftover byte gives two of them, two leftover bytes
    // give one.
    out[o++] = i + 1 < length ? kAlphabet[(group >> 6) & 63] : '=';
    out[o++] = i + 2 < length ? kAlphabet[group & 63] : '=';
  }
  out[size] = '\0';
  if (encodedLength != nullptr) *encodedLength = size;
  return out;
}

Base64Decoder::Base64Decoder(Output output)
    : output_(std::move(output)), batch_(static_cast<uint8_t*>(std::malloc(kBatch))) {
  if (batch_ == nullptr) refused_ = true;  // nothing could be handed on
}

Base64Decoder::~Base64Decoder() { std::free(batch_); }

bool Base64Decoder::Feed(const char* text, size_t length) {
  // Counted before any check, so TextLength includes pieces fed after the text was refused.
  seen_ += length;
  if (refused_) return false;
  if (length == 0) return true;
  if (text == nullptr) {
    refused_ = true;
    return false;
  }
  size_t i = 0;
  // A group split between pieces is completed first, then whole groups are read in place.
  while (pendingCount_ > 0 && i < length) {
    pending_[pendingCount_++] = text[i++];
    if (pendingCount_ == 4) {
      pendingCount_ = 0;
      group(pending_);
    }
  }
  // Stops at the first refused group; characters after it are never read.
  for (; !refused_ && i + 4 <= length; i += 4) group(text + i);
  while (!refused_ && i < length) pending_[pendingCount_++] = text[i++];
  return !refused_;
}

// One whole group of four. "=" may stand only in the last two places of the last group, and
// in the third only when the fourth is one too.
void Base64Decoder::group(const char characters[4]) {
  if (refused_) return;
  uint8_t values[4];
  for (size_t k = 0; k < 4; ++k) values[k] = kDecode[static_cast<unsigned char>(characters[k])];
  const bool thirdPad = characters[2] == '=', fourthPad = characters[3] == '=';
  // Any group after one that ended in '=' is refused, so padding can only close the text.
  const bool bad = padded_ || ((values[0] | values[1]) & 0xC0) || (thirdPad && !fourthPad) ||
                   (!thirdPad && (values[2] & 0xC0)) || (!fourthPad && (values[3] & 0xC0));
  if (bad) {
    refused_ = true;
    return;
  }
  const uint8_t c = thirdPad ? 0 : values[2], d = fourthPad ? 0 : values[3];
  const uint32_t bits = (uint32_t{values[0]} << 18) | (uint32_t{values[1]} << 12) | (uint32_t{c} << 6) | d;
  // Two '=' leave 12 bits, enough for one byte; one '=' leaves 18 bits, two bytes.
  const size_t count = thirdPad ? 1 : fourthPad ? 2 : 3;
  padded_ = fourthPad;
  // Flushing before writing keeps batch_ within kBatch bytes.
  if (batched_ + count > kBatch) flush();
  for (size_t k = 0; k < count; ++k) batch_[batched_++] = static_cast<uint8_t>(bits >> (16 - 8 * k));
  decoded_ += count;
}

void Base64Decoder::flush() {
  // Without an Output the bytes are dropped, though DecodedLength still counts them.
  if (batched_ > 0 && output_) output_(batch_, batched_);
  batched_ = 0;
}

bool Base64Decoder::Finish() {
  // Leftover characters mean the total length was not a multiple of four, which base64_decode also
  // rejects.
  if (pendingCount_ != 0) refused_ = true;  // not a multiple of four characters
  if (refused_) return false;
  flush();
  return true;
}
