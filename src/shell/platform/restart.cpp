#include "platform/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace platform {

Result<std::filesystem::path> running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  // Already replaced: the path is what the package manager put in its place.
  std::string text = path.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return std::filesystem::path(text);
}

std::vector<std::string> restart_arguments(int argc, char** argv) {
  // What a person asks for by hand: a window, an answer, a version.
  constexpr std::array<std::string_view, 4> dropped = {"--settings", "--pairing", "--quit",
                                                       "--version"};
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (std::find(dropped.begin(), dropped.end(), arg) == dropped.end()) args.emplace_back(arg);
  }
  if (std::find(args.begin(), args.end(), "--minimized") == args.end())
    args.emplace_back("--minimized");
  return args;
}

Error exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // A descriptor left open (a library's, a listener's) would hold the port or the socket that
  // the new program is to take.
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(owned[0].c_str(), argv.data());
  return last_os_error();
}

}  // namespace platform
