// One agent per user: the running agent listens on a per-user Unix socket, and a second start
// talks to it there. One request line in, one answer line out, per connection; both bounded.
// Only processes of the same user are answered. The Linux form is here; the macOS form (per-user
// temporary folder, getpeereid) is described in docs/macos.md.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "platform/app_dirs.hpp"

namespace platform {

// The longest request or answer line, without its newline.
inline constexpr std::size_t kInstanceLineLimit = 4096;

// Where the folders of the fallbacks are; tests point them at a temporary folder.
struct InstanceBases {
  std::filesystem::path run_user = "/run/user";
  std::filesystem::path tmp = "/tmp";
};

// The socket's path: <dir>/<identifier>.sock in the first private folder of the user (owned by
// uid, not a link, no access for group or others) among $XDG_RUNTIME_DIR and /run/user/<uid>;
// else in /tmp/<identifier>-<uid>, created 0700 here. The runtime folder is the one meant for
// sockets (local to the machine, emptied at logout); /run/user/<uid> also serves a shell that
// lost the variable (su, cron), and the /tmp folder one that has no runtime folder at all.
Result<std::filesystem::path> linux_instance_socket(const Getenv& getenv, uid_t uid,
                                                    std::string_view identifier,
                                                    const InstanceBases& bases = {});

// This platform's path, from the process environment.
Result<std::filesystem::path> instance_socket(std::string_view identifier);

// The running agent's end: a lock file (<socket>.lock, held while the agent runs) says who owns
// the socket's name, so a socket file that nobody listens on any more is replaced, and two
// agents starting at once never both listen. Removes both files when destroyed.
class InstanceListener {
 public:
  InstanceListener(InstanceListener&& other) noexcept;
  InstanceListener& operator=(InstanceListener&&) = delete;
  ~InstanceListener();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return listen_fd_; }

 private:
  friend Result<std::optional<InstanceListener>> claim_instance(
      const std::filesystem::path& socket);
  InstanceListener(std::filesystem::path path, int lock_fd, int listen_fd)
      : path_(std::move(path)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

  std::filesystem::path path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

// Becomes the user's agent: nothing when another agent holds the lock, else the listening
// socket (mode 0600).
Result<std::optional<InstanceListener>> claim_instance(const std::filesystem::path& socket);

// Serves the listener on a thread of its own until destroyed. The handler runs on that thread
// with each request line and must not block; it answers, now or later from any thread, by
// calling `answer` once (a line of at most kInstanceLineLimit bytes, no newline). A connection
// from another user is closed unread; one that sends no full line in time, or too long a line,
// is closed, and so is one whose answer has not come within `answer_timeout`; at most a few
// connections are open at once. Answers given before the server is destroyed are still sent.
class InstanceServer {
 public:
  using Answer = std::function<void(std::string line)>;
  using Handler = std::function<void(std::string request, Answer answer)>;

  InstanceServer(InstanceListener listener, Handler handler,
                 std::chrono::milliseconds request_timeout = std::chrono::seconds(5),
                 std::chrono::milliseconds answer_timeout = std::chrono::seconds(90));
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  struct Loop;

 private:
  InstanceListener listener_;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

// A request from another process: why it got no answer.
struct InstanceFailure {
  bool no_agent = false;  // nothing listens: no agent runs for this user
  std::string message;
  bool timed_out = false;  // the agent took longer than the caller's limit
};

// Sends one request line and returns the answer line. Checks that the socket's owner is this user.
std::expected<std::string, InstanceFailure> instance_request(
    const std::filesystem::path& socket, std::string_view request,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Waits until the process `pid` (of this user) has ended, up to `limit`; true once it has.
bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit);

}  // namespace platform
