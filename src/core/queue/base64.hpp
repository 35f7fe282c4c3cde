// Base64 with the standard alphabet and "=" padding, no line breaks. The decoder is strict:
// padding must be present and canonical, unused bits of the last symbol must be zero, and
// nothing outside the alphabet (white space included) is accepted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace queue {

std::string base64_encode(std::string_view bytes);

// Errors, checked in this order:
//   "Invalid symbol {byte}, offset {i}."      a byte outside the alphabet, or an "=" that is not
//                                             part of the padding at the very end
//   "Invalid input length: {n}"               n symbols before the padding, and n % 4 == 1
//   "Invalid padding"                         padding missing, incomplete or too long
//   "Invalid last symbol {byte}, offset {i}." the last symbol has non-zero unused bits
// Offsets are zero-based byte positions in the input; bytes are given as unsigned decimals.
Result<std::string> base64_decode(std::string_view text);

}  // namespace queue
