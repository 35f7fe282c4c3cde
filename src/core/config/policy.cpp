/*
 * Turns the administrator's JSON policy into a Policy and settles, field by field, whether it or
 * the user's own settings win. Control runs from load_policy through read_policy, which checks the
 * opened file and its folder before reading, to parse_policy, which stops at the first error. The
 * rest computes on the parsed result: apply_policy builds the record in force, locked_change tests
 * a proposed record against the locks, and settings_for_file reduces an accepted one to what the
 * user's file should hold. The start-at-login functions weigh the same default and lock against
 * the user's own entry.
 */
#include "config/policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/fd.hpp"
#include "logging.hpp"

namespace config {
namespace fs = std::filesystem;

namespace {

// The policy readers never look at a note's value, so it may be of any JSON type.
constexpr std::string_view kComment = "$comment";
constexpr std::array<std::string_view, 3> kLanguages = {"en", "pl", "uk"};
constexpr std::size_t kMaxPolicyBytes = 1 << 20;

// Returns the bare unexpected rather than a Result, so one helper can end functions with different
// value types.
std::unexpected<Error> at(const std::string& path, std::string_view what) {
  return fail("`" + path + "`: " + std::string(what));
}

// Every key of the object must be one of `known` (or a note); the first other one is the error.
Result<void> known_keys(const ordered_json& object, const std::string& path,
                        std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    if (key == kComment) continue;
    bool found = false;
    for (auto name : known) found = found || key == name;
    if (found) continue;
    // At the top level `path` is empty and the key stands alone, `lang` rather than `.lang`.
    const std::string full = path.empty() ? key : path + "." + key;
    // Reached only for a key that isn't in `known`, at whichever level is being checked; the
    // policy is refused either way, and only the text differs.
    if (key == "pair_token")
      return at(full, "a policy never holds a pairing token: pairing stays with each user");
    return at(full, "unknown key");
  }
  return {};
}

// An absent flag means false, so an entry is a default unless it says otherwise. A null flag is
// not absent: it fails the boolean test.
Result<bool> locked_flag(const ordered_json& object, const std::string& path) {
  auto it = object.find("locked");
  if (it == object.end()) return false;
  if (!it->is_boolean()) return at(path + ".locked", "expected true or false");
  return it->get<bool>();
}

// Writes to `policy` only after every check has passed, so an error leaves it untouched.
Result<void> read_lang(const ordered_json& value, Policy& policy) {
  if (!value.is_object()) return at("lang", "expected an object with \"value\" and \"locked\"");
  if (auto ok = known_keys(value, "lang", {"value", "locked"}); !ok) return ok;
  auto it = value.find("value");
  if (it == value.end()) return at("lang.value", "missing");
  bool known = false;
  for (auto code : kLanguages) known = known || (it->is_string() && *it == code);
  if (!known) return at("lang.value", "expected \"en\", \"pl\" or \"uk\"");
  auto locked = locked_flag(value, "lang");
  if (!locked) return std::unexpected(locked.error());
  policy.lang = it->get<std::string>();
  policy.lang_locked = *locked;
  return {};
}

// The value is required even when the entry only wants to lock: {"locked": true} fails with
// `start_at_login.value` missing.
Result<void> read_start_at_login(const ordered_json& value, Policy& policy) {
  const std::string path = "start_at_login";
  if (!value.is_object()) return at(path, "expected an object with \"value\" and \"locked\"");
  if (auto ok = known_keys(value, path, {"value", "locked"}); !ok) return ok;
  auto it = value.find("value");
  if (it == value.end()) return at(path + ".value", "missing");
  if (!it->is_boolean()) return at(path + ".value", "expected true or false");
  auto locked = locked_flag(value, path);
  if (!locked) return std::unexpected(locked.error());
  policy.start_at_login = it->get<bool>();
  policy.start_at_login_locked = *locked;
  return {};
}

// Every field is optional. {"locked": true} alone is accepted but locks nothing, because the
// functions that apply locks look only at a printer or options that are set.
Result<ProfilePolicy> read_profile(const std::string& id, const ordered_json& value) {
  const std::string path = "profiles." + id;
  if (!value.is_object()) return at(path, "expected an object");
  if (auto ok = known_keys(value, path, {"printer", "options", "locked"}); !ok)
    return std::unexpected(ok.error());
  ProfilePolicy profile;
  if (auto it = value.find("printer"); it != value.end()) {
    // The type test must come first: get_ref throws on a value that isn't a string. A null printer
    // is an error too, not an absent one.
    if (!it->is_string() || it->get_ref<const std::string&>().empty())
      return at(path + ".printer", "expected a printer name");
    profile.printer = it->get<std::string>();
  }
  if (auto it = value.find("options"); it != value.end()) {
    // Works on a copy because the note has to go: profile_options_from_json refuses any key but
    // its own three. A value that isn't an object is passed on as it is, for that function to
    // refuse.
    ordered_json fields = *it;
    if (fields.is_object()) fields.erase(std::string(kComment));
    auto options = profile_options_from_json(id, fields);
    if (!options) {
      // The settings file's names for the place, told as the policy's.
      std::string text = options.error().message;
      // For id `label`, "profile_options.label.media: expected a string" becomes
      // "profiles.label.options.media: expected a string".
      const std::string settings_path = "profile_options." + id;
      if (text.starts_with(settings_path)) text.replace(0, settings_path.size(), path + ".options");
      return fail(std::move(text));
    }
    // An empty object still counts as set, which differs from no `options` key: apply_policy reads
    // it as "no print options".
    profile.options = std::move(*options);
  }
  auto locked = locked_flag(value, path);
  if (!locked) return std::unexpected(locked.error());
  profile.locked = *locked;
  return profile;
}

// nlohmann's texts start with "[json.exception.parse_error.101] parse error at line 3, column
// 5: ..."; the place is what a person needs.
std::string syntax_text(std::string text) {
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// Callers pass the configured path, not the resolved one, so the message shows the path the
// administrator knows even when it is a link.
std::unexpected<Error> refused(const fs::path& file, std::string_view why) {
  return fail(file.string() + ": " + std::string(why));
}

// Owned by the owner, and writable by nobody else.
std::optional<std::string> unsafe(const struct stat& st, uid_t owner, std::string_view what) {
  if (st.st_uid != owner) {
    return std::string(what) + " is owned by uid " + std::to_string(st.st_uid) + ", not " +
           (owner == 0 ? std::string("root") : "uid " + std::to_string(owner));
  }
  // Mode 0644 passes; 0664 fails on the group's write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::string(what) + " is writable by its group or by others";
  return std::nullopt;
}

}  // namespace

// All or nothing: one bad entry fails the whole text, so a caller never sees half a policy.
// Sections that are absent stay unset, and {} gives a policy that sets nothing.
Result<Policy> parse_policy(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(syntax_text(parsed.error().description));
  const ordered_json& root = *parsed;
  if (!root.is_object()) return fail("expected one JSON object");
  if (auto ok = known_keys(root, "", {"lang", "start_at_login", "profiles"}); !ok)
    return std::unexpected(ok.error());
  Policy policy;
  if (auto it = root.find("lang"); it != root.end()) {
    if (auto ok = read_lang(*it, policy); !ok) return std::unexpected(ok.error());
  }
  if (auto it = root.find("start_at_login"); it != root.end()) {
    if (auto ok = read_start_at_login(*it, policy); !ok) return std::unexpected(ok.error());
  }
  if (auto it = root.find("profiles"); it != root.end()) {
    if (!it->is_object()) return at("profiles", "expected an object of profiles");
    for (const auto& [id, value] : it->items()) {
      // Profile ids are free-form and don't go through known_keys, so notes must be skipped here
      // as well.
      if (id == kComment) continue;
      if (id.empty()) return at("profiles", "a profile id can't be empty");
      auto profile = read_profile(id, value);
      if (!profile) return std::unexpected(profile.error());
      policy.profiles[id] = std::move(*profile);
    }
  }
  return policy;
}

// Leaves out what isn't set, but writes `profiles` even when empty and spells out each `locked`.
// Empty options are written as {}, which keeps them distinct from absent ones when read back.
ordered_json policy_to_json(const Policy& policy) {
  ordered_json out = ordered_json::object();
  if (policy.lang) out["lang"] = {{"value", *policy.lang}, {"locked", policy.lang_locked}};
  if (policy.start_at_login) {
    out["start_at_login"] = {{"value", *policy.start_at_login},
                             {"locked", policy.start_at_login_locked}};
  }
  ordered_json profiles = ordered_json::object();
  for (const auto& [id, profile] : policy.profiles) {
    ordered_json entry = ordered_json::object();
    if (profile.printer) entry["printer"] = *profile.printer;
    if (profile.options) entry["options"] = profile_options_to_json(*profile.options);
    entry["locked"] = profile.locked;
    profiles[id] = std::move(entry);
  }
  out["profiles"] = std::move(profiles);
  return out;
}

Result<std::optional<Policy>> read_policy(const PolicySource& source) {
  const fs::path& file = source.file;
  std::error_code ec;
  // Resolves links first, so that the folder checked below is the one that really holds the file.
  // A missing file ends here as a success without a policy; other failures are errors.
  const fs::path real = fs::canonical(file, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<Policy>();
  if (ec) return refused(file, os_error(ec.value()).message);

  // O_NOFOLLOW refuses a link that took the file's place after the path was resolved. O_NONBLOCK
  // keeps the open from hanging on a FIFO, which the regular-file test then turns away.
  base::Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return refused(file, last_os_error().message);
  struct stat st{};
  // Asks the descriptor, not the path, so the checks hold for the very file that is read below.
  if (::fstat(fd.get(), &st) != 0) return refused(file, last_os_error().message);
  if (!S_ISREG(st.st_mode)) return refused(file, "not a regular file; refused");
  if (auto why = unsafe(st, source.owner, "the file")) return refused(file, *why + "; refused");
  struct stat folder{};
  if (::stat(real.parent_path().c_str(), &folder) != 0)
    return refused(file, last_os_error().message);
  // Whoever can write the folder can swap the file for another, whatever the file's own mode says.
  if (auto why = unsafe(folder, source.owner, "its folder"))
    return refused(file, *why + "; refused");
  // Must come before the buffer is allocated, since the size decides how much memory is taken.
  // Exactly 1048576 bytes still passes.
  if (static_cast<std::size_t>(st.st_size) > kMaxPolicyBytes)
    return refused(file, "larger than 1 MiB; refused");

  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so it goes on until the buffer is full or the
  // file ends.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(file, last_os_error().message);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // If the file shrank after fstat, this cuts off the unused zero bytes, which would otherwise
  // reach the parser.
  text.resize(got);
  auto policy = parse_policy(text);
  if (!policy) return refused(file, policy.error().message);
  return std::optional<Policy>(std::move(*policy));
}

// A missing file and a refused one both give an empty policy, which sets and locks nothing; only
// the refusal is logged.
Policy load_policy(const PolicySource& source) {
  auto policy = read_policy(source);
  if (!policy) {
    logging::get("config").error("Policy {}; running without a policy", policy.error().message);
    return {};
  }
  return policy->value_or(Policy{});
}

Settings apply_policy(const Policy& policy, const Settings& own) {
  Settings out = own;
  // With "pl" unlocked, a user who chose "en" keeps "en" and one without a choice gets "pl";
  // locked, both get "pl".
  if (policy.lang && (policy.lang_locked || !own.lang)) out.lang = policy.lang;
  for (const auto& [id, profile] : policy.profiles) {
    // Printer and options are decided apart, so a user with a printer of their own can still
    // receive the default options.
    if (profile.printer && (profile.locked || !own.profiles.contains(id)))
      out.profiles[id] = *profile.printer;
    if (profile.options && (profile.locked || !own.profile_options.contains(id))) {
      // Empty options are stored as no entry at all, the form locked_change also accepts.
      if (profile.options->empty())
        out.profile_options.erase(id);
      else
        out.profile_options[id] = *profile.options;
    }
  }
  return out;
}

namespace {

// The file's value of one field: the user's own where locked; nothing where `next` repeats a
// default that the user had not chosen; otherwise `next`'s.
template <class Map, class Value>
void keep_own(Map& out, const Map& own, const std::string& id, const std::optional<Value>& set,
              bool locked) {
  if (!set) return;
  const auto mine = own.find(id);
  // Here `next` carries the policy's value, put there by apply_policy. Saving it would overwrite
  // the user's choice, which should return once the lock is lifted.
  if (locked) {
    if (mine == own.end())
      out.erase(id);
    else
      out[id] = mine->second;
    return;
  }
  const auto now = out.find(id);
  // With default P1 and no earlier choice, P1 is dropped and P2 kept. A user whose file already
  // held P1 keeps it, though it equals the default.
  if (mine == own.end() && now != out.end() && now->second == *set) out.erase(id);
}

}  // namespace

// `own` must be the file's content, not the result of apply_policy: there the defaults would look
// like choices and be saved as such.
Settings settings_for_file(const Policy& policy, const Settings& own, const Settings& next) {
  Settings out = next;
  if (policy.lang) {
    if (policy.lang_locked)
      out.lang = own.lang;
    else if (!own.lang && next.lang == policy.lang)
      out.lang.reset();
  }
  for (const auto& [id, profile] : policy.profiles) {
    keep_own(out.profiles, own.profiles, id, profile.printer, profile.locked);
    keep_own(out.profile_options, own.profile_options, id, profile.options, profile.locked);
  }
  return out;
}

// Compares `next` with the policy, not with the earlier record, so leaving a locked value out is
// refused like changing it. The first conflict is the one reported.
std::optional<std::string> locked_change(const Policy& policy, const Settings& next) {
  if (policy.lang && policy.lang_locked && next.lang != policy.lang)
    return "The language is set by your administrator";
  for (const auto& [id, profile] : policy.profiles) {
    if (!profile.locked) continue;
    if (profile.printer) {
      auto it = next.profiles.find(id);
      if (it == next.profiles.end() || it->second != *profile.printer)
        return "The printer of profile " + id + " is set by your administrator";
    }
    if (profile.options) {
      auto it = next.profile_options.find(id);
      // A missing entry counts as empty options, so a lock on {} accepts the record that
      // apply_policy made by erasing the entry.
      const ProfileOptions given = it == next.profile_options.end() ? ProfileOptions{} : it->second;
      if (given != *profile.options)
        return "The print options of profile " + id + " are set by your administrator";
    }
  }
  return std::nullopt;
}

// Precedence is the locked policy, then the user's own entry, then the policy's default, then off.
bool start_at_login_on(const Policy& policy, OwnLoginEntry own) {
  if (policy.start_at_login && policy.start_at_login_locked) return *policy.start_at_login;
  if (own != OwnLoginEntry::none) return own == OwnLoginEntry::on;
  return policy.start_at_login.value_or(false);
}

bool system_start_goes_on(const Policy& policy, OwnLoginEntry own) {
  // The user's own entry wins even over a locked policy, or the agent would be started twice.
  if (own == OwnLoginEntry::on || !policy.start_at_login.value_or(false)) return false;
  // With a default of true, `none` goes on and `off` doesn't; once it is locked, `off` goes on as
  // well.
  return policy.start_at_login_locked || own == OwnLoginEntry::none;
}

bool own_start_goes_on(const Policy& policy) {
  // An unset optional doesn't equal false, so a policy that says nothing about login stops
  // nothing.
  return !(policy.start_at_login_locked && policy.start_at_login == false);
}

}  // namespace config
