// The administrator's policy: one file for every user of the computer, read once at start. It
// gives each profile's printer and print options, the language and start at login, either as a
// default for a user who has not chosen or locked, so that no user can change it. It never holds
// a pairing token: pairing stays with each user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "build_config.hpp"
#include "config/profile_options.hpp"
#include "config/settings.hpp"

namespace config {

struct ProfilePolicy {
  std::optional<std::string> printer;
  std::optional<ProfileOptions> options;
  bool locked = false;  // what this entry sets, no user can change

  bool operator==(const ProfilePolicy&) const = default;
};

struct Policy {
  std::optional<std::string> lang;  // "en", "pl" or "uk"
  bool lang_locked = false;
  std::optional<bool> start_at_login;
  bool start_at_login_locked = false;
  std::map<std::string, ProfilePolicy> profiles;  // profile id -> what the policy sets

  bool operator==(const Policy&) const = default;
};

// Where the policy is and who must own it. Only root may write the real one: a file that anyone
// else could write would let them lock every user's printers to their own.
struct PolicySource {
  std::filesystem::path file = build::policy_file;
  uid_t owner = 0;
};

// The file's text: one strict JSON object of known keys (and "$comment" notes anywhere). An error
// names the place: the line and column, or the key's path ("profiles.label_cdek.printer").
Result<Policy> parse_policy(std::string_view text);
ordered_json policy_to_json(const Policy& policy);

// None when there is no file. A file that is not a regular file owned by the owner, or that the
// group or others may write (or whose folder they may), is refused like a broken one. Errors
// name the file.
Result<std::optional<Policy>> read_policy(const PolicySource& source);
// read_policy for the agent: a refused or broken file is one ERROR line, and no policy.
Policy load_policy(const PolicySource& source);

// The record the agent works with: the user's own settings, with what the policy locks in its
// place and the policy's defaults where the user has not chosen.
Settings apply_policy(const Policy& policy, const Settings& own);
// What settings.json holds once the record becomes `next`: the user's own values (`own`, what
// the file holds now) where the policy locks, and no value where `next` only repeats a default
// the user never chose, so that the file keeps the user's choices and nothing else.
Settings settings_for_file(const Policy& policy, const Settings& own, const Settings& next);
// Why `next` can't be saved: it changes what the policy locks. None when it doesn't.
std::optional<std::string> locked_change(const Policy& policy, const Settings& next);

// Start at login. The user's own entry: none, one that starts the agent, or one that says the
// user turned the policy's default off.
enum class OwnLoginEntry { none, on, off };
// What the settings window shows.
bool start_at_login_on(const Policy& policy, OwnLoginEntry own);
// Whether a start by the system-wide entry goes on: only where the policy starts the agent and
// the user's own entry doesn't (that one starts it by itself).
bool system_start_goes_on(const Policy& policy, OwnLoginEntry own);
// Whether a start by the user's own entry goes on: not when the policy locks start at login off.
bool own_start_goes_on(const Policy& policy);

inline constexpr std::string_view kStartAtLoginLocked =
    "Start at login is set by your administrator";

}  // namespace config
