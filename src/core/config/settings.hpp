// The one persisted record and its file, settings.json in the configuration directory.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "config/profile_options.hpp"
#include "shell.hpp"

namespace config {

struct Settings {
  std::optional<std::string> pair_token;
  std::map<std::string, std::string> profiles;  // profile id -> printer name
  std::optional<std::string> lang;
  // Media, scaling and orientation of each profile's PDF jobs. Written only when some profile
  // has options, so a file without them stays byte for byte what it was.
  ProfileOptionsMap profile_options;

  bool operator==(const Settings&) const = default;
};

// What a bad "profile_options" entry does: the save_settings command refuses it; the file drops
// it (with the rest of the file kept), so a hand-edited typo neither reaches lp nor costs the
// pairing.
enum class BadOptions { refuse, drop };

// Reading rules shared by the file and the save_settings command: missing keys and null give
// absent values (but "profiles" may not be null); a wrong type fails; unknown keys are ignored.
// A profile whose options object is empty has no entry.
Result<Settings> settings_from_json(const ordered_json& value,
                                    BadOptions bad_options = BadOptions::refuse);
ordered_json settings_to_json(const Settings& settings);

// The whole file text: one object, no duplicate keys, nothing after it, valid UTF-8.
Result<Settings> parse_settings(std::string_view text);
// The exact bytes written: pretty, two-space indent, no final newline.
std::string serialize_settings(const Settings& settings);

Result<std::filesystem::path> get_config_path(Shell& app);
// Never fails: any problem gives the defaults. Never writes the file; removes the temporary
// files of saves that were killed before their rename (it runs at start-up, before any save).
Settings load_settings(Shell& app);
// Writes a temporary file beside settings.json (mode 0600), flushes it and renames it over,
// so a failure at any point leaves the previous file whole.
Result<void> save_settings(Shell& app, const Settings& settings);

}  // namespace config
