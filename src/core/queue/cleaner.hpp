// The cleaner: every 15 minutes, regular files directly in the cache directory that were created
// more than 30 minutes before the pass are deleted (staged documents a failed job left behind).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "shell.hpp"

namespace queue {

using namespace std::chrono_literals;

using FileTime = std::chrono::system_clock::time_point;

// The entry's own creation (birth) time, not following a symbolic link; none when the file
// system doesn't record it.
std::optional<FileTime> birth_time(const std::filesystem::path& path);

struct CleanerOptions {
  std::chrono::milliseconds period =
      900s;                              // pause before each pass, counted from the last pass's end
  std::chrono::seconds max_age = 1800s;  // strictly older files go
  std::function<FileTime()> now = [] { return std::chrono::system_clock::now(); };
  std::function<std::optional<FileTime>(const std::filesystem::path&)> birth_time =
      queue::birth_time;
  // Every pause goes through this; returning false ends the loop (tests). Default: sleep until
  // the pause is over or a stop is requested.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// One pass. Reports nothing: every failure skips the entry or the pass.
void clean_cache_once(Shell& app, const CleanerOptions& options);

// Sleep, pass, repeat, on the calling thread, until options.sleep returns false or stop is
// requested.
void run_cleaner(Shell& app, CleanerOptions options, std::stop_token stop = {});

}  // namespace queue
