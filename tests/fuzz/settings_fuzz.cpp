// The settings reader: whatever the file holds, reading it never crashes, and a record it
// accepts survives a save and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = config::parse_settings(text);
  if (!settings) {
    if (settings.error().message.empty()) std::abort();
    return 0;
  }
  auto again = config::parse_settings(config::serialize_settings(*settings));
  if (!again || *again != *settings) std::abort();
  return 0;
}
