#include "base/text.hpp"

#include <gtest/gtest.h>

#include "printer/printer.hpp"

namespace {

struct LossyCase {
  std::string in, out;
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string R = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"Zebra \xD0\x96 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Zebra \xD0\x96 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\x80\x80", R + R},  // lone continuation bytes, one each
      {"\xE2\x82"
       "A",
       R + "A"},                            // truncated 3-byte form: one for the prefix
      {"\xE2\x82", R},                      // truncated at the end
      {"\xC0\xAF", R + R},                  // overlong lead bytes are never valid
      {"\xE0\x80\xAF", R + R + R},          // overlong 3-byte: second byte out of range
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(base::decode_utf8_lossy(c.in), c.out) << "input: " << c.in;
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(base::trim_white_space(" \t\r\n\v\f Office \t"), "Office");
  // U+00A0, U+2003, U+3000, U+0085 and U+2028 around; U+200B (not White_Space) stays.
  EXPECT_EQ(base::trim_white_space("\xC2\xA0\xE2\x80\x83Label 1\xE3\x80\x80\xC2\x85\xE2\x80\xA8"),
            "Label 1");
  EXPECT_EQ(base::trim_white_space("\xE2\x80\x8BX\xE2\x80\x8B"), "\xE2\x80\x8BX\xE2\x80\x8B");
  EXPECT_EQ(base::trim_white_space("a b"), "a b");
  EXPECT_EQ(base::trim_white_space(" \xC2\xA0 "), "");
  EXPECT_EQ(base::trim_white_space(""), "");
  // Multi-byte characters that merely end in a byte like a blank's are kept.
  EXPECT_EQ(base::trim_white_space("\xD0\xA0"), "\xD0\xA0");
}

TEST(PrintersToJson, CompactObjectsInListOrder) {
  EXPECT_EQ(printer::printers_to_json({}), "[]");
  EXPECT_EQ(
      printer::printers_to_json({{"Zebra \"ZD\"", true}, {"Office\nA4", false}}),
      R"([{"name":"Zebra \"ZD\"","is_default":true},{"name":"Office\nA4","is_default":false}])");
}

}  // namespace
