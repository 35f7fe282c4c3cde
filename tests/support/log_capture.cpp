/*
 * Hangs an extra sink on one named logger for as long as the object lives and hands back what was
 * logged as plain "LEVEL message" strings.
 */
#include "log_capture.hpp"

#include <algorithm>

#include "logging.hpp"

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(this->mutex_);
    return lines_;
  }

 protected:
  // spdlog calls this with the sink's mutex held, so lines() takes the same mutex before it
  // copies.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto level = spdlog::level::to_string_view(msg.level);
    std::string name(level.data(), level.size());
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Upper-casing turns spdlog's "warning" into "WARNING"; tests expect the short form.
    if (name == "WARNING") name = "WARN";
    lines_.push_back(name + " " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(std::string_view module) : module_(module), sink_(std::make_shared<Sink>()) {
  logging::get(module_).sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logging::get(module_).sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }
