#include "queue/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using queue::base64_decode;
using queue::base64_encode;

TEST(Base64, EncodesTheRfcVectorsAndRoundTripsEveryByte) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, plain);
  }
  std::mt19937 rng(7);
  for (size_t size : {1u, 2u, 3u, 255u, 256u, 257u, 70000u}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, StrictDecodingErrors) {
  const std::pair<std::string, std::string> cases[] = {
      // Outside the alphabet, white space included, at its zero-based offset.
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_", "Invalid symbol 95, offset 3."},
      {"Zm\xC3\xA9", "Invalid symbol 195, offset 2."},
      // "=" anywhere but in the final run is a misplaced symbol.
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z=9v", "Invalid symbol 61, offset 1."},
      // The first bad symbol wins over a bad length.
      {"Zm9vY!", "Invalid symbol 33, offset 5."},
      // 4k+1 symbols can't be Base64 whatever the padding; the count is of symbols before it.
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid input length: 5"},
      {"A", "Invalid input length: 1"},
      {"A=", "Invalid input length: 1"},
      // Missing, incomplete or extra padding.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"=", "Invalid padding"},
      {"====", "Invalid padding"},
      // Non-zero unused bits in the last symbol.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYmFyZm+=", "Invalid last symbol 43, offset 10."},
  };
  for (const auto& [input, message] : cases) {
    auto decoded = base64_decode(input);
    ASSERT_FALSE(decoded) << input;
    EXPECT_EQ(decoded.error().message, message) << input;
  }
}

}  // namespace
