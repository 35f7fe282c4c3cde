/*
 * Converts between bytes and base64 text, three bytes to four symbols, by shifting them through a
 * 24-bit group. Encoding can't be refused; decoding checks the whole text first, and only then
 * allocates the output and converts. The later steps therefore rely on valid symbols and a tail of
 * 0, 2 or 3. Both directions share one alphabet, from which the reverse table is computed at
 * compile time.
 */
#include "queue/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace queue {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Can't be mistaken for a symbol's value, since those run from 0 to 63.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

uint8_t value_at(std::string_view text, size_t i) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise become a negative
  // index.
  return kTable[static_cast<unsigned char>(text[i])];
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Written through a pointer into a buffer of the final size: documents run to megabytes.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, split into 19, 22, 5 and 46: "TWFu".
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = kAlphabet[(v >> 6) & 0x3F];
    *o++ = kAlphabet[v & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  // A single "M" leaves 0x4D0000, so 19 and 16, then two pads: "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *o++ = '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // The padding is the run of "=" at the very end; any other "=" is a misplaced symbol.
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  const size_t padding = text.size() - body;

  for (size_t i = 0; i < body; ++i) {
    if (value_at(text, i) == kInvalid) {
      return fail(fmt::format("Invalid symbol {}, offset {}.",
                              static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
    }
  }
  const size_t tail = body % 4;
  // One leftover symbol holds 6 bits, too few for a byte.
  if (tail == 1) return fail(fmt::format("Invalid input length: {}", body));
  // A tail of 2 needs two pads, 3 needs one and 0 none, so "====" is refused while empty text
  // passes.
  if (padding != (4 - tail) % 4) return fail("Invalid padding");
  if (tail != 0) {
    // 2 symbols carry 8 bits (4 unused), 3 symbols carry 16 bits (2 unused).
    const uint8_t unused_mask = tail == 2 ? 0x0F : 0x03;
    const size_t last = body - 1;
    // "TR==" fails here: R is 17, whose low four bits are 1. Accepting it would give "M" a second
    // spelling.
    if ((value_at(text, last) & unused_mask) != 0) {
      return fail(fmt::format("Invalid last symbol {}, offset {}.",
                              static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
    }
  }

  // "TWE=" has a body of 3, so 0 + 2 bytes.
  std::string out(body / 4 * 3 + (tail == 0 ? 0 : tail - 1), '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    const uint32_t v = uint32_t{value_at(text, i)} << 18 | uint32_t{value_at(text, i + 1)} << 12 |
                       uint32_t{value_at(text, i + 2)} << 6 | value_at(text, i + 3);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }
  if (tail >= 2) {
    uint32_t v = uint32_t{value_at(text, i)} << 18 | uint32_t{value_at(text, i + 1)} << 12;
    if (tail == 3) v |= uint32_t{value_at(text, i + 2)} << 6;
    *o++ = static_cast<char>(v >> 16);
    if (tail == 3) *o++ = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

}  // namespace queue
