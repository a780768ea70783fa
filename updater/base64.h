#pragma once
// Standard base64 (RFC 4648, "+" "/" and "=" padding), as the update server carries firmware.
#include <cstddef>
#include <cstdint>
#include <functional>

// A new buffer of the decoded bytes plus one terminating zero, released with free(); null for
// text that is not base64 (length not a multiple of 4, a character outside the alphabet, or
// "=" anywhere but the last two positions).
uint8_t* base64_decode(const char* text, size_t length, size_t* decodedLength);
// A new zero-terminated text released with free(); null when memory runs out.
char* base64_encode(const uint8_t* bytes, size_t length, size_t* encodedLength);

// The same decoding for text that arrives in pieces of any size, so a large body never has to
// be held whole: it accepts exactly the texts base64_decode accepts and hands on the same
// bytes, in order, in batches of at most kBatch.
class Base64Decoder {
 public:
  static constexpr size_t kBatch = 48 * 1024;
  using Output = std::function<void(const uint8_t* bytes, size_t length)>;

  explicit Base64Decoder(Output output);
  Base64Decoder(const Base64Decoder&) = delete;
  Base64Decoder& operator=(const Base64Decoder&) = delete;
  ~Base64Decoder();

  // False from the first character that no base64 text can hold there on; the text is then
  // refused, and later pieces are only counted.
  bool Feed(const char* text, size_t length);
  // True when the whole text fed was base64; hands on the bytes still waiting.
  bool Finish();

  uint64_t TextLength() const { return seen_; }
  uint64_t DecodedLength() const { return decoded_; }
  bool Refused() const { return refused_; }

 private:
  void group(const char characters[4]);
  void flush();

  Output output_;
  uint8_t* batch_;
  size_t batched_ = 0;
  char pending_[4] = {};
  size_t pendingCount_ = 0;
  uint64_t seen_ = 0;
  uint64_t decoded_ = 0;
  bool padded_ = false;  // a group with "=" went by: nothing may follow it
  bool refused_ = false;
};
