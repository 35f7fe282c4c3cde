#include "platform/open_path.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace platform {

void open_path(const std::filesystem::path& path) {
#ifdef __APPLE__
  const char* tool = "open";
#else
  const char* tool = "xdg-open";
#endif
  std::string arg = path.string();
  char* argv[] = {const_cast<char*>(tool), arg.data(), nullptr};
  // The agent blocks SIGTERM/SIGINT for its own signal thread; the child must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, tool, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) return;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace platform
