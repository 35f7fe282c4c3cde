// Collects the lines one logger target writes while it lives ("poller" -> print_agent::poller).
// Install it before the code under test starts logging on other threads.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class LogCapture {
 public:
  explicit LogCapture(std::string_view module);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL message" per line, e.g. "WARN Cloud Poller: Server returned status 503 Service
  // Unavailable".
  std::vector<std::string> lines() const;

 private:
  class Sink;
  std::string module_;
  std::shared_ptr<Sink> sink_;
};
