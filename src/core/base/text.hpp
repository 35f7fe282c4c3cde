// Text handling for the tools' output: bytes of any encoding become valid UTF-8, and names are
// trimmed of every Unicode white-space character, not only ASCII blanks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// One UTF-8 sequence at text[at], held to the standard's rules: no overlong forms, no
// surrogates, nothing past U+10FFFF.
struct Utf8Sequence {
  char32_t code = 0;
  // Valid: the sequence's length. Invalid: the offset of the first byte that does not fit, which
  // is 0 for a byte that can't start a sequence and the text's end for one cut short.
  std::size_t length = 0;
  bool valid = false;
};
Utf8Sequence decode_utf8(std::string_view text, std::size_t at);

// UTF-8 decoding that never fails: each maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Every byte is printable ASCII or a tab: what a header value the agent reads may hold.
bool printable_ascii(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property. The text must
// be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace base
