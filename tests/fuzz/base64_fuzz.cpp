// The strict Base64 decoder: any input either fails with one of its four texts or decodes to
// bytes that encode back to exactly the input (the decoder accepts only the canonical form).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "queue/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = queue::base64_decode(text);
  if (decoded) {
    if (queue::base64_encode(*decoded) != text) std::abort();
    return 0;
  }
  const std::string_view message = decoded.error().message;
  if (!message.starts_with("Invalid symbol ") && !message.starts_with("Invalid input length: ") &&
      message != "Invalid padding" && !message.starts_with("Invalid last symbol ")) {
    std::abort();
  }
  return 0;
}
