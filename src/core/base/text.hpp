// Text handling for the tools' output: bytes of any encoding become valid UTF-8, and names are
// trimmed of every Unicode white-space character, not only ASCII blanks.
#pragma once

#include <string>
#include <string_view>

namespace base {

// UTF-8 decoding that never fails: each maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property. The text must
// be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace base
