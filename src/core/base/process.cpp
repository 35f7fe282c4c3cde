#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/fd.hpp"

extern char** environ;

namespace base {

namespace {

// Every descriptor here is opened close-on-exec so that a child started by another thread at
// the same moment never inherits it (and never holds our pipes open).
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

using Clock = std::chrono::steady_clock;

// What the child is waited for with: its pidfd (readable once it has exited) and, for a stop,
// an eventfd that the stop callback writes to.
// By system call: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
Fd open_pidfd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

int ms_until(Clock::time_point now, std::optional<Clock::time_point> at) {
  if (!at) return -1;
  if (*at <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*at - now).count());
}

int earliest(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Reads the child's streams until both are at end of input and waits for it, ending it past
// its deadline or after a stop. Returns an errno for a failed read or wait.
int supervise(pid_t pid, int out_fd, int err_fd, const RunLimits& limits, ProcessOutput& result) {
  const auto started = Clock::now();
  std::optional<Clock::time_point> term_at, kill_at, slow_at;
  if (limits.deadline) term_at = started + *limits.deadline;
  if (limits.on_slow && limits.slow_after.count() > 0) slow_at = started + limits.slow_after;

  Fd exited = open_pidfd(pid);
  Fd woken;
  if (limits.stop.stop_possible()) woken = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(limits.stop, [fd = woken.get()] {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });
  bool stop_seen = false, terminated = false, killed = false, reaped = false;
  Ending ending_by_agent = Ending::timed_out;

  std::string* sinks[2] = {&result.out, &result.err};
  int streams[2] = {out_fd, err_fd};
  char buf[65536];
  int status = 0;
  // Once the child is killed, a descendant that left its group may still hold the streams:
  // they are not waited for then.
  while (!reaped || (!killed && (streams[0] >= 0 || streams[1] >= 0))) {
    if (!stop_seen && limits.stop.stop_requested()) {
      stop_seen = true;
      const auto at = Clock::now() + limits.stop_grace;
      if (!terminated && (!term_at || at < *term_at)) {
        term_at = at;
        ending_by_agent = Ending::stopped;
      }
    }

    pollfd fds[4];
    nfds_t count = 0;
    int index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i] < 0) continue;
      index[i] = static_cast<int>(count);
      fds[count++] = {streams[i], POLLIN, 0};
    }
    int exited_index = -1;
    if (!reaped && exited.get() >= 0) {
      exited_index = static_cast<int>(count);
      fds[count++] = {exited.get(), POLLIN, 0};
    }
    if (!stop_seen && woken.get() >= 0) fds[count++] = {woken.get(), POLLIN, 0};

    const auto now = Clock::now();
    int timeout =
        earliest(ms_until(now, terminated ? std::nullopt : term_at),
                 earliest(ms_until(now, killed ? std::nullopt : kill_at), ms_until(now, slow_at)));
    // Without a pidfd the child's end is found by asking.
    if (!reaped && exited.get() < 0) timeout = earliest(timeout, 20);
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) return errno;

    for (int i = 0; i < 2; ++i) {
      if (index[i] < 0 || fds[index[i]].revents == 0) continue;
      const ssize_t n = ::read(streams[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        streams[i] = -1;
      }
    }
    if (!reaped && (exited.get() < 0 || (exited_index >= 0 && fds[exited_index].revents != 0))) {
      const pid_t waited = ::waitpid(pid, &status, exited.get() < 0 ? WNOHANG : 0);
      if (waited == pid) {
        reaped = true;
      } else if (waited < 0 && errno != EINTR) {
        return errno;
      }
    }

    const auto after = Clock::now();
    if (slow_at && after >= *slow_at) {
      slow_at.reset();
      if (!reaped) limits.on_slow();
    }
    if (!terminated && term_at && after >= *term_at) {
      terminated = true;
      // The group outlives its leader while a descendant is in it.
      ::kill(-pid, SIGTERM);
      kill_at =
          after + (ending_by_agent == Ending::stopped ? limits.stop_kill_grace : limits.kill_grace);
      result.ending = ending_by_agent;
    }
    if (terminated && !killed && after >= *kill_at) {
      killed = true;
      ::kill(-pid, SIGKILL);
    }
    // A child reaped after its end was asked for is ended by the agent, whatever its status;
    // once it is gone, what its group may still hold open is not waited for.
    if (reaped && terminated && !killed) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
  }
  result.wait_status = status;
  return 0;
}

}  // namespace

bool ProcessOutput::success() const {
  return ending == Ending::exited && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, Output output,
                                  const RunLimits& limits) {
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
  // Nothing else of the agent's reaches the child, whether or not it was opened close-on-exec:
  // a child that outlives the agent must not hold its port or anyone's connection.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);
  // The tool starts with no blocked signals and SIGPIPE at its default, whatever this process
  // has set up for its own threads.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&setup.attr_, &empty);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  // A group of its own, so that ending it reaches whatever it started.
  ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  ::posix_spawnattr_setflags(
      &setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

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
  const int error = supervise(pid, capture ? out_pipe.read.get() : -1,
                              capture ? err_pipe.read.get() : -1, limits, result);
  if (error != 0) {
    // Never left running or unreaped, whatever failed here.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(error));
  }
  return result;
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace base
