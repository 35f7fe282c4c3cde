// Start at login: one per-user file that starts the agent with the single argument
// "--minimized". Linux: an XDG autostart entry; macOS: a launch agent. Both forms are plain
// text built here, so both are tested on Linux against a temporary home. Where the
// administrator's policy starts the agent for every user (a system-wide entry), the same file
// in its "off" form records that this user turned that default off.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/policy.hpp"
#include "platform/app_dirs.hpp"

namespace platform {

struct AutostartEntry {
  std::filesystem::path file;
  std::string contents;
  std::string off_contents;  // starts nothing: Hidden=true, or a disabled launch agent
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
// Writes the "off" form: this user doesn't want the policy's default start at login.
Result<void> turn_off_autostart(const AutostartEntry& entry);
// Which of the three the file is now.
Result<config::OwnLoginEntry> own_autostart(const AutostartEntry& entry);

// The start-at-login commands of the settings window under the policy: the check box's state, and
// turning it on or off ("Start at login is set by your administrator" where the policy locks it).
Result<bool> autostart_shown(const AutostartEntry& entry, const config::Policy& policy);
Result<void> set_autostart(const AutostartEntry& entry, const config::Policy& policy, bool on);

// The argument of the system-wide entry that starts the agent for every user where the policy
// says so (the package's /etc/xdg/autostart entry).
inline constexpr std::string_view kSystemAutostartArgument = "--system-autostart";

}  // namespace platform
