// The agent's log: one file per UTC day in the log folder, written by a background thread.
// Until file logging is installed, and for good when it can't be, events go nowhere.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace logging {

// The logger of a target: "print_agent" for the start-up code, "print_agent::<module>" otherwise.
spdlog::logger& get(std::string_view module = {});

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct FileOptions {
  bool color = true;
  std::size_t capacity = 128'000;  // pending lines; more are dropped, the caller never waits
  Clock now = [] { return std::chrono::system_clock::now(); };
};

class Writer;

// Keeps the background writer running while it lives; dropping it drains and stops the writer.
class Guard {
 public:
  explicit Guard(std::shared_ptr<Writer> writer);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

 private:
  std::shared_ptr<Writer> writer_;
};

// Installs the daily file "print-agent.log.YYYY-MM-DD" in dir as the process-wide sink at INFO.
std::unique_ptr<Guard> install_file_logging(const std::filesystem::path& dir, FileOptions options);

// True unless NO_COLOR is set to a non-empty value.
bool color_from_environment();

// One formatted line, without the line feed; exposed for tests.
std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message, bool color);

// Waits up to `limit` for queued lines to reach the file (used just before the process exits).
void flush(std::chrono::milliseconds limit);

// The completion of every spawned coroutine: an exception that ended it is said at ERROR in the
// module's log, "<task> ended by an exception: <what>", instead of vanishing.
struct LogFailure {
  std::string_view module;
  std::string_view task;

  void operator()(std::exception_ptr failure) const;
};

}  // namespace logging
