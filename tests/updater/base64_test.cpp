#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "updater/base64.h"

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
  for (size_t n = 0; n < 40; ++n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    size_t encoded_length = 0, decoded_length = 0;
    char* text = base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), n, &encoded_length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(encoded_length, (n + 2) / 3 * 4);
    uint8_t* back = base64_decode(text, encoded_length, &decoded_length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), decoded_length), bytes);
    EXPECT_EQ(back[decoded_length], 0);
    std::free(text);
    std::free(back);
  }
  size_t length = 99;
  char* hello = base64_encode(reinterpret_cast<const uint8_t*>("hello"), 5, &length);
  EXPECT_STREQ(hello, "aGVsbG8=");
  std::free(hello);
  uint8_t* two = base64_decode("YQ==", 4, &length);
  EXPECT_EQ(length, 1u);  // three quarters of 4, less two for the padding
  std::free(two);
  for (const char* bad : {"YWJjZ", "YW=j", "Y===", "=YWJ", "YW*j", "YWJj\nZGVm", "YW J"}) {
    EXPECT_EQ(base64_decode(bad, std::strlen(bad), &length), nullptr) << bad;
    EXPECT_EQ(length, 0u);
  }
}
