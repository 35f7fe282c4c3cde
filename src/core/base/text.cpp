/*
 * Decodes UTF-8 one sequence at a time and builds both the lossy conversion and the white-space
 * trimming on that one decoder. A failed decode still reports how many bytes fitted, which tells
 * decode_utf8_lossy how far to skip. trim_white_space returns a view into the caller's bytes, so
 * those must outlive the result.
 */
#include "base/text.hpp"

#include <algorithm>

namespace base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// at must be below text.size(): the lead byte is read without a check.
Utf8Sequence decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  // The sequence's length, and the range its second byte must fall in (which rules out overlong
  // forms, surrogates and values past U+10FFFF).
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, hi = 0x9F;
  } else if (lead == 0xF0) {
    length = 4, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, hi = 0x8F;
  } else {
    return {0, 0, false};
  }
  // The lead byte gives the top bits and each continuation byte adds six: E2 82 AC goes 0x2, 0x82,
  // 0x20AC.
  char32_t code = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size()) return {0, text.size() - at, false};
    const unsigned char b = byte(k);
    // Only the second byte has the narrowed range; E0 80 fails here with length 1, because 0x80 is
    // below lo (0xA0).
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, k, false};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, length, true};
}

bool printable_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = decode_utf8(bytes, i);
    if (sequence.valid) {
      out.append(bytes.substr(i, sequence.length));
      i += sequence.length;
    } else {
      // One for the whole valid prefix; the offending byte starts afresh.
      out += kReplacement;
      // A byte that can't start a sequence has length 0, so without the minimum of 1 the loop
      // would never advance. E2 82 41 gives one replacement, then "A".
      i += std::max<std::size_t>(sequence.length, 1);
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Sequence sequence = decode_utf8(text, begin);
    if (!sequence.valid || !is_white_space(sequence.code)) break;
    begin += sequence.length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Decoding only runs forwards, so step back to the last character's lead byte, but not past
    // begin.
    size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const Utf8Sequence sequence = decode_utf8(text, start);
    if (!sequence.valid || !is_white_space(sequence.code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace base
