#include "qt/display_choice.hpp"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "qt/display_probe.hpp"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool contains_gnome(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("gnome") != std::string::npos;
}

// Whether Qt would find a platform plugin whose file name starts with `prefix`: where
// QT_QPA_PLATFORM_PLUGIN_PATH points, then in the platforms/ folder of each library path.
bool plugin_present(const QString& prefix) {
  QStringList dirs = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH")
                         .split(QLatin1Char(':'), Qt::SkipEmptyParts);
  for (const QString& path : QCoreApplication::libraryPaths())
    dirs.append(path + QStringLiteral("/platforms"));
  for (const QString& dir : dirs) {
    if (!QDir(dir).entryList({prefix + QStringLiteral("*.so")}, QDir::Files).isEmpty()) return true;
  }
  return false;
}

// Empty when a compositor answers on the session's Wayland socket.
std::string wayland_unusable() {
  const std::string name = env("WAYLAND_DISPLAY");
  const std::string where = "WAYLAND_DISPLAY=" + name;
  const std::string path = name.front() == '/' ? name : env("XDG_RUNTIME_DIR") + "/" + name;
  if (const std::string why = display_probe::wayland_silent(path); !why.empty())
    return where + " names no compositor that answers (" + path + ": " + why + ")";
  if (!plugin_present(QStringLiteral("libqwayland")))
    return where + ": Qt's Wayland platform plugin is not installed (package qt6-wayland)";
  return {};
}

std::string x11_unusable() {
  const std::string name = env("DISPLAY");
  const std::string where = "DISPLAY=" + name;
  // Asked with a deadline first: the X client library has none.
  if (const std::string why = display_probe::x11_silent(name); !why.empty())
    return where + " names no X server that answers (" + why + ")";
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const int error = xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  if (error != 0) return where + " names no X server that answers";
  if (!plugin_present(QStringLiteral("libqxcb")))
    return where + ": Qt's X11 platform plugin is not installed (package qt6-qpa-plugins)";
  return {};
}

}  // namespace

DisplayChoice choose_display() {
  const std::string asked = env("QT_QPA_PLATFORM");
  const std::string first = asked.substr(0, asked.find_first_of(";:"));
  const bool wants_wayland = first.rfind("wayland", 0) == 0, wants_xcb = first == "xcb";
  // Another platform asked for by name (offscreen, vnc, ...) is the user's business.
  if (!first.empty() && !wants_wayland && !wants_xcb) return {asked, {}};

  // As Qt orders them: the one asked for; else Wayland, except under GNOME, where Qt
  // prefers X11 (Xwayland) for its window decorations.
  std::vector<std::string> order;
  if (wants_xcb ||
      (!wants_wayland && contains_gnome(env("XDG_CURRENT_DESKTOP") + env("XDG_SESSION_DESKTOP"))))
    order = {"xcb", "wayland"};
  else
    order = {"wayland", "xcb"};

  DisplayChoice choice;
  for (const std::string& platform : order) {
    const bool named = !env(platform == "xcb" ? "DISPLAY" : "WAYLAND_DISPLAY").empty();
    if (!named) continue;
    const std::string why = platform == "xcb" ? x11_unusable() : wayland_unusable();
    if (why.empty()) {
      const bool was_asked = platform == "xcb" ? wants_xcb : wants_wayland;
      choice.platform = was_asked ? asked : platform;
      return choice;
    }
    choice.passed_over += (choice.passed_over.empty() ? "" : "; ") + why;
  }
  return choice;
}
