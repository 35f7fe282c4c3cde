// Updates arrive as a new program file (the package manager replaces it under the running
// agent). The watch notices the replacement, learns the new program's version, waits for a
// moment when a restart disturbs nothing, and asks the run layer to restart into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace update {

// Enough of a file to tell a replaced program from the running one.
struct ProgramFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const ProgramFile&) const = default;
};
Result<ProgramFile> identify(const std::filesystem::path& path);

// What a restart could disturb.
struct Activity {
  std::size_t unfinished_jobs = 0;  // queued, with lp, or their outcome not yet reported
  bool window_open = false;
  bool pairing_waiting = false;
};
bool is_quiet(const Activity& activity);

struct Restart {
  std::filesystem::path program;
  std::string old_version;
  std::string new_version;
};

// `print-agent --version` answers one line, "print-agent 0.1.3": its last word is the version.
Result<std::string> parse_version(std::string_view output);
// Runs `<program> --version` (10 s at most, ended by stop).
Result<std::string> program_version(const std::filesystem::path& program,
                                    const std::stop_token& stop = {});

struct WatchOptions {
  std::filesystem::path program{};  // the installed program; empty: nothing is watched
  // The file the process runs (on Linux its inode stays reachable here once replaced).
  std::filesystem::path running = "/proc/self/exe";
  std::string version{};                                          // this agent's
  std::chrono::milliseconds interval = std::chrono::seconds(30);  // between looks at the file
  // Once replaced, between looks for a quiet moment.
  std::chrono::milliseconds quiet_interval = std::chrono::seconds(2);
  std::function<Activity()> activity{};  // the Agent's to set
  // A window is shown or on its way (the desktop shell knows); none when unset.
  std::function<bool()> window_open{};
  // Called once, from the watch's thread, at the quiet moment; the watch ends after it.
  std::function<void(const Restart&)> restart{};
  // Seams for tests; the defaults are the functions above.
  std::function<Result<ProgramFile>(const std::filesystem::path&)> identify{};
  std::function<Result<std::string>(const std::filesystem::path&, const std::stop_token&)>
      version_of{};
};

// Until stop, or until it has asked for the restart. A replacement it cannot restart into (the
// file missing, not a program, no version) is one WARN line, and the agent goes on; a later
// replacement is looked at afresh.
void watch_program(WatchOptions options, std::stop_token stop);

}  // namespace update
