#include "platform/open_path.hpp"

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
  pid_t pid = 0;
  if (posix_spawnp(&pid, tool, nullptr, nullptr, argv, environ) != 0) return;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace platform
