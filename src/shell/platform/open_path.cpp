#include "platform/open_path.hpp"

#include "base/process.hpp"

namespace platform {

void open_path(const std::filesystem::path& path) {
#ifdef __APPLE__
  // open hands the path to the Finder and returns at once.
  const std::vector<std::string> argv = {"open", path.string()};
#else
  // xdg-open may stay until the file manager it started is closed: setsid -f runs it in a new
  // session and returns at once, so the child waited for here is gone in milliseconds and the
  // opener belongs to init, never to the agent.
  const std::vector<std::string> argv = {"setsid", "-f", "xdg-open", path.string()};
#endif
  (void)base::run_process(argv, base::Output::discard);
}

}  // namespace platform
