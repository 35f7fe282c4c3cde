// Per-user application folders: Linux (XDG) and macOS (Library) forms side by side.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace platform {

struct AppDirs {
  std::filesystem::path config;
  std::filesystem::path cache;
  std::filesystem::path log;
  std::filesystem::path state;  // kept across runs, not settings: the job history
  std::filesystem::path data;   // kept across runs, not settings: the web views' storage
};

using Getenv = std::function<const char*(const char*)>;

// $XDG_CONFIG_HOME/<id>, $XDG_CACHE_HOME/<id>, $XDG_STATE_HOME/<id>/logs, $XDG_STATE_HOME/<id>,
// $XDG_DATA_HOME/<id>, with XDG's defaults.
Result<AppDirs> linux_app_dirs(const Getenv& getenv, std::string_view identifier);
// ~/Library/{Application Support,Caches,Logs}/<id>; state and data share Application Support.
Result<AppDirs> macos_app_dirs(const Getenv& getenv, std::string_view identifier);

// This platform's form, from the process environment.
Result<AppDirs> app_dirs(std::string_view identifier);

}  // namespace platform
