#include "config/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/private_file.hpp"

namespace config {
namespace fs = std::filesystem;

namespace {

Result<std::optional<std::string>> optional_text(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(std::string("invalid type for `") + key + "`: expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Creates the folder (and parents) owner-only; an existing folder is left as it is.
Result<void> create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = create_private_dirs(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
  return {};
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
      return s;
    }
    for (const auto& [profile, fields] : it->items()) {
      auto options = profile_options_from_json(profile, fields);
      if (!options) {
        if (bad_options == BadOptions::refuse) return std::unexpected(options.error());
        continue;
      }
      if (!options->empty()) s.profile_options[profile] = std::move(*options);
    }
  }
  return s;
}

ordered_json settings_to_json(const Settings& s) {
  ordered_json out = ordered_json::object();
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

namespace {

constexpr std::string_view kTempPrefix = ".settings.json.";
constexpr std::string_view kTempSuffix = ".tmp";

// A save killed between writing its temporary file and the rename leaves that file behind.
void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix))
      fs::remove(it->path(), ignored);
  }
}

}  // namespace

Settings load_settings(Shell& app) {
  auto path = get_config_path(app);
  if (!path) return {};
  remove_stale_temporaries(path->parent_path());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse_settings(text).value_or(Settings{});
}

Result<void> save_settings(Shell& app, const Settings& settings) {
  auto path = get_config_path(app);
  if (!path) return std::unexpected(path.error());
  const std::string bytes = serialize_settings(settings);

  const fs::path temp =
      path->parent_path() / (std::string(kTempPrefix) + new_uuid() + std::string(kTempSuffix));
  auto written = write_private_file(temp, bytes, /*sync=*/true);
  if (written && ::rename(temp.c_str(), path->c_str()) != 0)
    written = std::unexpected(last_os_error());
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace config
