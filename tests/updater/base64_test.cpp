/*
 * Tests the base64 encoder and decoder that work on whole buffers, and the streaming
 * Base64Decoder. For any text, the streaming decoder must accept exactly what base64_decode
 * accepts and give the same bytes, however the text is cut into pieces. Buffers returned by
 * base64_encode and base64_decode are released with std::free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater/base64.h"

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
  for (size_t n = 0; n < 40; ++n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    size_t encoded_length = 0, decoded_length = 0;
    char* text = base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), n, &encoded_length);
    ASSERT_NE(text, nullptr);
    // Every started group of three bytes becomes four padded characters, for example n = 4 gives
    // (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(encoded_length, (n + 2) / 3 * 4);
    uint8_t* back = base64_decode(text, encoded_length, &decoded_length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), decoded_length), bytes);
    // The decoded buffer has a zero byte after its data, even when the data is empty.
    EXPECT_EQ(back[decoded_length], 0);
    std::free(text);
    std::free(back);
  }
  // length starts at 99 so the test shows that each call overwrites it.
  size_t length = 99;
  char* hello = base64_encode(reinterpret_cast<const uint8_t*>("hello"), 5, &length);
  EXPECT_STREQ(hello, "aGVsbG8=");
  std::free(hello);
  uint8_t* two = base64_decode("YQ==", 4, &length);
  EXPECT_EQ(length, 1u);  // three quarters of 4, less two for the padding
  std::free(two);
  // Refused: a length that is not a multiple of four, padding inside or before a group, three
  // padding characters, and characters outside the alphabet (including newline and space). Each
  // gives null and a length of 0.
  for (const char* bad : {"YWJjZ", "YW=j", "Y===", "=YWJ", "YW*j", "YWJj\nZGVm", "YW J"}) {
    EXPECT_EQ(base64_decode(bad, std::strlen(bad), &length), nullptr) << bad;
    EXPECT_EQ(length, 0u);
  }
}

namespace {

struct Streamed {
  bool accepted = false;
  std::string bytes;
};

// The text fed in the given pieces, end to end.
Streamed stream(const std::string& text, const std::vector<size_t>& cuts) {
  Streamed s;
  Base64Decoder decoder([&s](const uint8_t* b, size_t n) { s.bytes.append(reinterpret_cast<const char*>(b), n); });
  size_t from = 0;
  // Cuts are offsets into the whole text and must not decrease, so {a, b} gives three pieces, any
  // of them possibly empty. For example, "YQ==" cut at {1, 3} is fed as "Y", "Q=" and "=".
  for (size_t cut : cuts) {
    decoder.Feed(text.data() + from, cut - from);
    from = cut;
  }
  decoder.Feed(text.data() + from, text.size() - from);
  s.accepted = decoder.Finish();
  // TextLength counts every character fed, even in refused text. DecodedLength is checked only
  // when the text was accepted.
  EXPECT_EQ(decoder.TextLength(), text.size());
  if (s.accepted) {
    EXPECT_EQ(decoder.DecodedLength(), s.bytes.size());
  }
  return s;
}

}  // namespace

// Whatever the pieces, the stream takes what the whole-text decoder takes and gives its bytes.
TEST(Base64Decoder, EverySplitDecodesAsTheWholeText) {
  const std::vector<std::string> texts = {
      "", "YQ==", "YWI=", "YWJj", "aGVsbG8=", "aGVsbG8gd29ybGQh", "QR==", "////++++",
      // refused: length, padding in the wrong place, text after padding, characters outside
      "YWJjZ", "YW=j", "Y===", "=YWJ", "YW*j", "YWJj\nZGVm", "YW J", "YQ==YQ==", "YWI=YWJj", "YWJj=", "YWJj\r",
      "YWJjZGVmZ2hp\x80", "YWJj-GVm"};
  for (const std::string& text : texts) {
    size_t length = 0;
    uint8_t* whole = base64_decode(text.data(), text.size(), &length);
    const std::string expected = whole != nullptr ? std::string(reinterpret_cast<char*>(whole), length) : "";
    // Every pair a ≤ b is tried, which includes empty pieces and cuts at either end of the text.
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        const Streamed s = stream(text, {a, b});
        EXPECT_EQ(s.accepted, whole != nullptr) << text << " cut at " << a << " and " << b;
        if (whole != nullptr) {
          EXPECT_EQ(s.bytes, expected) << text << " cut at " << a << " and " << b;
        }
      }
    }
    std::free(whole);
  }
}

// A body far longer than one batch comes out whole and in order, in batches no larger than
// promised, and one bad character deep inside refuses all of it.
TEST(Base64Decoder, LongTextsGoOutInBoundedBatchesAndOneBadCharacterRefusesThem) {
  // Three full batches plus seven bytes, so the last batch is partial. Piece sizes of 1, 3 and
  // 4097 are not multiples of four, so groups of characters are split across Feed calls.
  std::string bytes(3 * Base64Decoder::kBatch + 7, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  size_t encodedLength = 0;
  char* text = base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &encodedLength);
  ASSERT_NE(text, nullptr);
  std::string encoded(text, encodedLength);
  std::free(text);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4097}, encoded.size()}) {
    std::string out;
    size_t largest = 0;
    Base64Decoder decoder([&](const uint8_t* b, size_t n) {
      largest = std::max(largest, n);
      out.append(reinterpret_cast<const char*>(b), n);
    });
    for (size_t at = 0; at < encoded.size(); at += piece)
      EXPECT_TRUE(decoder.Feed(encoded.data() + at, std::min(piece, encoded.size() - at)));
    EXPECT_TRUE(decoder.Finish());
    EXPECT_EQ(out, bytes) << "pieces of " << piece;
    EXPECT_LE(largest, Base64Decoder::kBatch);
  }
  // A '!' lies outside the alphabet, so the text fed in one piece is refused by Feed, by Finish
  // and by Refused.
  encoded[encoded.size() / 2] = '!';
  Base64Decoder refused(nullptr);
  EXPECT_FALSE(refused.Feed(encoded.data(), encoded.size()));
  EXPECT_FALSE(refused.Finish());
  EXPECT_TRUE(refused.Refused());
}
