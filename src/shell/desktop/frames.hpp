// The agent and its window process speak over a socket pair in frames: a 4-byte big-endian
// length, then that many bytes of one JSON object. Shared by both ends; no library needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ui_channel {

// The fd the window process finds its end of the pair on.
inline constexpr int kChannelFd = 3;
// Larger frames are a fault of the other end, never a message (a settings page is a few KB).
inline constexpr std::size_t kMaxFrame = 16u << 20;

inline std::string frame(std::string_view payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((size >> shift) & 0xff));
  out.append(payload);
  return out;
}

// Collects bytes as they arrive and gives back whole payloads.
class FrameReader {
 public:
  void append(const char* data, std::size_t size) { buffer_.append(data, size); }

  // The next whole payload, if one has arrived. A frame over the limit sets fault() and
  // gives nothing more.
  std::optional<std::string> next() {
    if (fault_ || buffer_.size() - start_ < 4) return std::nullopt;
    std::uint32_t size = 0;
    for (std::size_t i = 0; i < 4; ++i)
      size = (size << 8) | static_cast<unsigned char>(buffer_[start_ + i]);
    if (size > kMaxFrame) {
      fault_ = true;
      return std::nullopt;
    }
    if (buffer_.size() - start_ - 4 < size) return std::nullopt;
    std::string payload = buffer_.substr(start_ + 4, size);
    start_ += 4 + size;
    if (start_ == buffer_.size() || start_ > (64u << 10)) {  // read bytes go, now and then
      buffer_.erase(0, start_);
      start_ = 0;
    }
    return payload;
  }

  bool fault() const { return fault_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool fault_ = false;
};

}  // namespace ui_channel
