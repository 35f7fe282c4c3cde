/*
 * Builds the start-at-login file as text, once in a form that starts the agent and once in a form
 * that doesn't, and reads, replaces or removes it on disk. autostart_entry finds the running
 * executable and hands it to this platform's builder; the AutostartEntry that comes back is what
 * the other functions work on. set_autostart chooses under the policy between writing one of the
 * two texts and removing the file, while autostart_shown combines the policy with what
 * own_autostart reads back.
 */
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLaunchArgument = "--minimized";

Result<fs::path> home(const Getenv& getenv) {
  const char* value = getenv("HOME");
  if (value == nullptr || *value == '\0') return fail("No home directory found");
  return fs::path(value);
}

// One argument of an Exec line: quoted when it holds a reserved character, with the quoting
// backslashes themselves escaped again because the whole value is a string (freedesktop.org's
// desktop entry rules for the Exec key). '%' starts a field code and is doubled.
std::string desktop_exec_argument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted too, or it would vanish from the command line.
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      // Two levels of escaping: a$b is written as "a\\$b", which string unescaping turns into
      // "a\$b" and unquoting into a$b. A single backslash therefore takes four.
      out += c == '\\' ? "\\\\\\\\" : std::string("\\\\") + c;
    } else if (c == '\n') {
      // Written as a backslash and an n, since a raw line break would end the Exec key.
      out += "\\n";
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<fs::path> executable_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  // With no room given, this call only stores the needed size, which the second call then uses.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0)
    return fail("Cannot find the program's path");
  std::error_code ec;
  // Resolves links and relative parts, so the entry keeps working from any directory. c_str() ends
  // the path at its terminating zero, whatever the size of the buffer.
  fs::path path = fs::canonical(buffer.c_str(), ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return path;
#else
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return path;
#endif
}

}  // namespace

Result<AutostartEntry> linux_autostart_entry(const Getenv& getenv, std::string_view product,
                                             const fs::path& executable) {
  fs::path config;
  // HOME is needed only when this variable gives no absolute path.
  if (const char* value = getenv("XDG_CONFIG_HOME"); value != nullptr && *value == '/') {
    config = value;
  } else {
    auto base = home(getenv);
    if (!base) return std::unexpected(base.error());
    config = *base / ".config";
  }
  std::string contents =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Print Agent\n"
      "Comment=Prints labels and documents for the OMS\n"
      "Exec=" +
      desktop_exec_argument(executable.string()) + " " + std::string(kLaunchArgument) +
      "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  std::string off =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Print Agent\n"
      "Comment=Start at login turned off by this user\n"
      "Exec=" +
      desktop_exec_argument(executable.string()) + " " + std::string(kLaunchArgument) +
      "\n"
      "NoDisplay=true\n"
      "Hidden=true\n";
  return AutostartEntry{config / "autostart" / (std::string(product) + ".desktop"),
                        std::move(contents), std::move(off)};
}

Result<AutostartEntry> macos_autostart_entry(const Getenv& getenv, std::string_view identifier,
                                             const fs::path& executable) {
  auto base = home(getenv);
  if (!base) return std::unexpected(base.error());
  const std::string label = xml_escaped(identifier);
  std::string contents =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>" +
      label +
      "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>" +
      xml_escaped(executable.string()) +
      "</string>\n"
      "    <string>" +
      std::string(kLaunchArgument) +
      "</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  std::string off = contents;
  // The off form is the same text with a Disabled key put in front of RunAtLoad. The searched text
  // must match the literal above exactly, because insert() throws when find() finds nothing. The
  // label and path can't match first: their '<' is escaped.
  off.insert(off.find("  <key>RunAtLoad</key>"), "  <key>Disabled</key>\n  <true/>\n");
  // The file name takes the identifier as it is; only the text inside the XML is escaped.
  return AutostartEntry{*base / "Library" / "LaunchAgents" / (std::string(identifier) + ".plist"),
                        std::move(contents), std::move(off)};
}

Result<AutostartEntry> autostart_entry(std::string_view product, std::string_view identifier) {
  auto executable = executable_path();
  if (!executable) return std::unexpected(executable.error());
  const Getenv env = [](const char* name) { return std::getenv(name); };
#ifdef __APPLE__
  (void)product;
  return macos_autostart_entry(env, identifier, *executable);
#else
  (void)identifier;
  return linux_autostart_entry(env, product, *executable);
#endif
}

Result<bool> autostart_enabled(const AutostartEntry& entry) {
  std::error_code ec;
  // A missing file gives false without an error. An entry in its off form is present as well, so
  // telling on from off is left to own_autostart.
  const bool present = fs::exists(entry.file, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return present;
}

namespace {

Result<void> write_entry(const fs::path& file, std::string_view contents) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(os_error(ec.value()));

  // A crash or a full disk leaves either the old entry or none, never half of one.
  fs::path temporary = file;
  // In the same folder as the target, so the rename stays within one file system and replaces the
  // entry in one step.
  temporary += ".tmp";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(last_os_error());
  std::string_view rest = contents;
  while (!rest.empty()) {
    // A write may take only part of the text; the loop goes on with what is left.
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // Taken before the cleanup calls, which can change errno.
      const Error error = last_os_error();
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(error);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at close, so the old entry is not replaced until
  // this has succeeded.
  if (::close(fd) != 0) {
    const Error error = last_os_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const Error error = last_os_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace

Result<void> enable_autostart(const AutostartEntry& entry) {
  return write_entry(entry.file, entry.contents);
}

Result<void> turn_off_autostart(const AutostartEntry& entry) {
  return write_entry(entry.file, entry.off_contents);
}

Result<void> disable_autostart(const AutostartEntry& entry) {
  if (::unlink(entry.file.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  return {};
}

}  // namespace platform

namespace platform {

Result<config::OwnLoginEntry> own_autostart(const AutostartEntry& entry) {
  std::ifstream in(entry.file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return config::OwnLoginEntry::none;
    return std::unexpected(last_os_error());
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The XDG key also counts in an entry someone wrote by hand.
  const bool off = text == entry.off_contents || text.find("\nHidden=true") != std::string::npos;
  // Whatever else the file holds counts as on, even text that differs from entry.contents, such as
  // an entry written for another path.
  return off ? config::OwnLoginEntry::off : config::OwnLoginEntry::on;
}

Result<bool> autostart_shown(const AutostartEntry& entry, const config::Policy& policy) {
  auto own = own_autostart(entry);
  if (!own) return std::unexpected(own.error());
  return config::start_at_login_on(policy, *own);
}

Result<void> set_autostart(const AutostartEntry& entry, const config::Policy& policy, bool on) {
  // A lock counts only together with a value. Asking for the value already set succeeds without
  // touching the file; asking for the opposite is refused.
  if (policy.start_at_login && policy.start_at_login_locked) {
    if (*policy.start_at_login == on) return {};
    return fail(std::string(config::kStartAtLoginLocked));
  }
  if (on) return enable_autostart(entry);
  // Without an entry of its own the user would still get the policy's default.
  if (policy.start_at_login.value_or(false)) return turn_off_autostart(entry);
  // No default to override here, so removing the file is enough. With a policy default of true,
  // the off entry written above is needed instead.
  return disable_autostart(entry);
}

}  // namespace platform
