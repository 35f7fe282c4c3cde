/*
 * Turns the settings record into JSON and back, and keeps it in settings.json. Loading clears
 * stale temporary files, reads the text and parses it, and falls back to default settings at each
 * failure on the way; saving serializes the record, replaces the file and hands errors to the
 * caller. Both paths get the file's place from get_config_path, which creates the directory first.
 * No state is kept between calls.
 */
#include "config/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/private_file.hpp"

namespace config {
namespace fs = std::filesystem;

namespace {

// The outer result says whether the type was right, the inner optional whether there was a value:
// a number under `key` is an error, while a missing key and null both give an empty optional. An
// empty string counts as a value.
Result<std::optional<std::string>> optional_text(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(std::string("invalid type for `") + key + "`: expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<Settings> settings_from_json(const ordered_json& value, BadOptions bad_options) {
  if (!value.is_object()) return fail("invalid type: expected a settings object");
  Settings s;
  auto token = optional_text(value, "pair_token");
  if (!token) return std::unexpected(token.error());
  s.pair_token = *token;
  if (auto it = value.find("profiles"); it != value.end()) {
    if (!it->is_object()) return fail("invalid type for `profiles`: expected a map");
    for (const auto& [key, printer] : it->items()) {
      if (!printer.is_string())
        return fail("invalid type for `profiles." + key + "`: expected a string");
      s.profiles[key] = printer.get<std::string>();
    }
  }
  auto lang = optional_text(value, "lang");
  if (!lang) return std::unexpected(lang.error());
  s.lang = *lang;
  if (auto it = value.find("profile_options"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) {
      if (bad_options == BadOptions::refuse)
        return fail("invalid type for `profile_options`: expected a map");
      // Everything else has been read by now, so giving up here loses only the options. The
      // options have to be read last for that to hold.
      return s;
    }
    for (const auto& [profile, fields] : it->items()) {
      auto options = profile_options_from_json(profile, fields);
      if (!options) {
        if (bad_options == BadOptions::refuse) return std::unexpected(options.error());
        // Only this profile loses its options; the loop goes on with the next one.
        continue;
      }
      if (!options->empty()) s.profile_options[profile] = std::move(*options);
    }
  }
  return s;
}

ordered_json settings_to_json(const Settings& s) {
  ordered_json out = ordered_json::object();
  // An absent value is written as null, so the key is there either way. Both branches are wrapped
  // because a string and nullptr have no common type for the conditional.
  out["pair_token"] = s.pair_token ? ordered_json(*s.pair_token) : ordered_json(nullptr);
  ordered_json profiles = ordered_json::object();
  for (const auto& [id, printer] : s.profiles) profiles[id] = printer;
  out["profiles"] = std::move(profiles);
  out["lang"] = s.lang ? ordered_json(*s.lang) : ordered_json(nullptr);
  ordered_json options = ordered_json::object();
  for (const auto& [profile, fields] : s.profile_options) {
    if (!fields.empty()) options[profile] = profile_options_to_json(fields);
  }
  if (!options.empty()) out["profile_options"] = std::move(options);
  return out;
}

Result<Settings> parse_settings(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error().description);
  return settings_from_json(*parsed, BadOptions::drop);
}

std::string serialize_settings(const Settings& settings) {
  return dump_pretty(settings_to_json(settings));
}

Result<fs::path> get_config_path(Shell& app) {
  auto dir = app.config_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = create_private_dirs(*dir); !made) return std::unexpected(made.error());
  return *dir / "settings.json";
}

Settings load_settings(Shell& app) {
  auto path = get_config_path(app);
  if (!path) return {};
  // A save killed between writing its temporary file and the rename leaves that file behind.
  remove_stale_replacements(*path);
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read that breaks off halfway gives the defaults instead of parsing part of the text.
  if (in.bad()) return {};
  return parse_settings(text).value_or(Settings{});
}

Result<void> save_settings(Shell& app, const Settings& settings) {
  auto path = get_config_path(app);
  if (!path) return std::unexpected(path.error());
  return replace_private_file(*path, serialize_settings(settings));
}

}  // namespace config
