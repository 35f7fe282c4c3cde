/*
 * Works out the per-user folders from environment variables read through a passed-in lookup, so
 * both platform forms can be computed on either system. HOME comes first and its failure ends the
 * call; on Linux each XDG variable can then replace its default. app_dirs supplies std::getenv and
 * picks the form at compile time.
 */
#include "platform/app_dirs.hpp"

#include <cstdlib>

namespace platform {
namespace fs = std::filesystem;

namespace {

Result<fs::path> home(const Getenv& getenv) {
  const char* value = getenv("HOME");
  if (value == nullptr || *value == '\0') return fail("No home directory found");
  return fs::path(value);
}

// XDG ignores a variable that is unset, empty or relative.
fs::path xdg(const Getenv& getenv, const char* name, const fs::path& fallback) {
  const char* value = getenv(name);
  // "/x" is taken as it stands, and with the identifier "app" the folder becomes /x/app; "x" gives
  // the fallback.
  if (value != nullptr && *value == '/') return value;
  return fallback;
}

}  // namespace

Result<AppDirs> linux_app_dirs(const Getenv& getenv, std::string_view identifier) {
  // Needed even when every XDG variable is set, because the fallbacks are built from it before
  // xdg() looks at the variables.
  auto base = home(getenv);
  if (!base) return std::unexpected(base.error());
  const fs::path id(identifier);
  return AppDirs{
      .config = xdg(getenv, "XDG_CONFIG_HOME", *base / ".config") / id,
      .cache = xdg(getenv, "XDG_CACHE_HOME", *base / ".cache") / id,
      .log = xdg(getenv, "XDG_STATE_HOME", *base / ".local" / "state") / id / "logs",
      .state = xdg(getenv, "XDG_STATE_HOME", *base / ".local" / "state") / id,
      .data = xdg(getenv, "XDG_DATA_HOME", *base / ".local" / "share") / id,
  };
}

Result<AppDirs> macos_app_dirs(const Getenv& getenv, std::string_view identifier) {
  auto base = home(getenv);
  if (!base) return std::unexpected(base.error());
  const fs::path library = *base / "Library";
  const fs::path id(identifier);
  return AppDirs{
      .config = library / "Application Support" / id,
      .cache = library / "Caches" / id,
      .log = library / "Logs" / id,
      .state = library / "Application Support" / id,
      .data = library / "Application Support" / id,
  };
}

Result<AppDirs> app_dirs(std::string_view identifier) {
  const Getenv env = [](const char* name) { return std::getenv(name); };
#ifdef __APPLE__
  return macos_app_dirs(env, identifier);
#else
  return linux_app_dirs(env, identifier);
#endif
}

}  // namespace platform
