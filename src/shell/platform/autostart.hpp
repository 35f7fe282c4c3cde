// Start at login: one per-user file that starts the agent with the single argument
// "--minimized". Linux: an XDG autostart entry; macOS: a launch agent. Both forms are plain
// text built here, so both are tested on Linux against a temporary home.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/app_dirs.hpp"

namespace platform {

struct AutostartEntry {
  std::filesystem::path file;
  std::string contents;
};

// $XDG_CONFIG_HOME/autostart/<product>.desktop (~/.config when unset or relative).
Result<AutostartEntry> linux_autostart_entry(const Getenv& getenv, std::string_view product,
                                             const std::filesystem::path& executable);
// ~/Library/LaunchAgents/<identifier>.plist.
Result<AutostartEntry> macos_autostart_entry(const Getenv& getenv, std::string_view identifier,
                                             const std::filesystem::path& executable);

// This platform's entry for the running executable, from the process environment.
Result<AutostartEntry> autostart_entry(std::string_view product, std::string_view identifier);

Result<bool> autostart_enabled(const AutostartEntry& entry);
// Writes the file whole (temporary file, then rename), creating its folder when needed.
Result<void> enable_autostart(const AutostartEntry& entry);
// Removes the file; succeeds when there is none.
Result<void> disable_autostart(const AutostartEntry& entry);

}  // namespace platform
