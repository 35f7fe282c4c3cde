#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace base {

namespace {

// Closes on scope exit. Every descriptor here is opened close-on-exec so that a child started
// by another thread at the same moment never inherits it (and never holds our pipes open).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads both pipes until both are at end of input, whichever the child fills first.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
  }
  return 0;
}

}  // namespace

bool ProcessOutput::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, Output output) {
  if (argv.empty()) return std::unexpected(os_error(EINVAL));
  // A NUL would silently cut an argument short; refuse rather than pass a different name.
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  }

  const bool capture = output == Output::capture;
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return std::unexpected(last_os_error());
  Fd null_out;
  Pipe out_pipe, err_pipe;
  if (capture) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    out_pipe = std::move(*out);
    err_pipe = std::move(*err);
  } else {
    null_out = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_out.get() < 0) return std::unexpected(last_os_error());
  }

  SpawnSetup setup;
  // dup2 onto 0/1/2 clears close-on-exec on the child's copies only.
  ::posix_spawn_file_actions_adddup2(&setup.actions_, null_in.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(
      &setup.actions_, capture ? out_pipe.write.get() : null_out.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(
      &setup.actions_, capture ? err_pipe.write.get() : null_out.get(), STDERR_FILENO);
  // The tool starts with no blocked signals and SIGPIPE at its default, whatever this process
  // has set up for its own threads.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&setup.attr_, &empty);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawnp(&pid, args[0], &setup.actions_, &setup.attr_, args.data(), environ);
  if (spawn_error != 0) return std::unexpected(os_error(spawn_error));

  // Only the child may hold the write ends now, so end of input means the child closed them.
  out_pipe.write.reset();
  err_pipe.write.reset();
  null_in.reset();
  null_out.reset();

  ProcessOutput result;
  int read_error = 0;
  if (capture) {
    read_error = drain(out_pipe.read.get(), err_pipe.read.get(), result.out, result.err);
    out_pipe.read.reset();
    err_pipe.read.reset();
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  if (read_error != 0) return std::unexpected(os_error(read_error));
  result.wait_status = status;
  return result;
}

}  // namespace base
