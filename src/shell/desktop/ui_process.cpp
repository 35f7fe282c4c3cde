#include "desktop/ui_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <expected>
#include <optional>

#include "desktop/frames.hpp"

extern char** environ;

namespace desktop {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

std::string status_text(int status) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* name = ::strsignal(number);
    return "killed by signal " + std::to_string(number) + " (" + (name ? name : "?") + ")";
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The process in its own group, so that a forced end takes the web engine's helpers with it.
struct Spawned {
  pid_t pid = 0;
  base::Fd channel;
};

// The agent's environment with `own` in place of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& own) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    const std::string_view name = line.substr(0, line.find('='));
    const bool replaced = std::any_of(own.begin(), own.end(), [&](const std::string& mine) {
      return mine.size() > name.size() && mine.starts_with(name) && mine[name.size()] == '=';
    });
    if (!replaced) result.emplace_back(line);
  }
  result.insert(result.end(), own.begin(), own.end());
  return result;
}

std::expected<Spawned, std::string> spawn(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(errno_text("socketpair", errno));
  base::Fd ours(pair[0]);
  // Above the fd the child expects, so that dup2 always makes a fresh, inheritable copy.
  base::Fd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, ui_channel::kChannelFd + 1));
  ::close(pair[1]);
  if (!theirs) return std::unexpected(errno_text("fcntl", errno));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), ui_channel::kChannelFd);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, number);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = environment_with(environment);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (error != 0) return std::unexpected(errno_text(args[0], error));
  ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  return Spawned{pid, std::move(ours)};
}

// Waits for the process to end, up to 2 s (it has closed its channel, or been killed); then
// ends its group. Returns its status.
int reap(pid_t pid) {
  const auto end = Clock::now() + std::chrono::seconds(2);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (Clock::now() >= end) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ::poll(nullptr, 0, 10);
  }
  ::kill(-pid, SIGKILL);  // whatever of its group is left (the group is gone once all are)
  return status;
}

}  // namespace

// The running process as the loop sees it; only the loop's thread touches it.
struct UiProcess::Running {
  explicit Running(Spawned spawned) : process(std::move(spawned)) {}
  Spawned process;
  ui_channel::FrameReader reader;
  bool ready = false;
  bool closing = false;  // the agent closed the channel: the end is planned
  // Since when no window has been visible. Counted from the last window's hiding once the
  // process has told; before it is ready, from its start, so that a hung start ends too.
  std::optional<Clock::time_point> idle_since = Clock::now();
  Clock::time_point close_deadline{};
};

UiProcess::UiProcess(UiProcessOptions options, OnMessage on_message, OnEnd on_end)
    : options_(std::move(options)),
      on_message_(std::move(on_message)),
      on_end_(std::move(on_end)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { loop(); }) {}

UiProcess::~UiProcess() { stop(); }

void UiProcess::send(const nlohmann::json& message, bool start) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // An answer or a close for a process that is gone, or going, has no one to reach.
    if ((pid_ == 0 || closing_) && !start) return;
    outbox_ += ui_channel::frame(message.dump());
    if (start) {
      activity_ = true;
      // A running process takes it; otherwise (none, or one on its way out) the next one does.
      if (pid_ == 0 || closing_) start_wanted_ = true;
    }
  }
  wake();
}

void UiProcess::begin_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
}

void UiProcess::stop() {
  begin_stop();
  if (thread_.joinable()) thread_.join();
}

pid_t UiProcess::pid() {
  std::lock_guard lock(mutex_);
  return pid_;
}

void UiProcess::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// A start gets at least half a minute, however short the grace (the tests shorten it).
std::chrono::milliseconds UiProcess::idle_limit(const Running& running) const {
  return running.ready
             ? options_.idle_grace
             : std::max<std::chrono::milliseconds>(options_.idle_grace, std::chrono::seconds(30));
}

void UiProcess::loop() {
  std::optional<Running> running;
  std::vector<nlohmann::json> inbox;

  // The process has ended: a planned end says nothing, any other is told.
  auto ended = [&] {
    const int status = reap(running->process.pid);
    const bool planned = running->closing;
    UiEnd end{running->ready, status_text(status)};
    running.reset();
    {
      std::lock_guard lock(mutex_);
      pid_ = 0;
      closing_ = false;
      // What was queued for that process is stale (answers, closes); a window asked for
      // after the channel closed waits in the outbox for the next one.
      if (!planned) {
        outbox_.clear();
        start_wanted_ = false;
      }
    }
    if (!planned) on_end_(end);
  };
  auto begin_close = [&](std::chrono::milliseconds grace) {
    running->closing = true;
    running->close_deadline = Clock::now() + grace;
    {
      // What was not written yet was meant for this process; what comes from now on is not.
      std::lock_guard lock(mutex_);
      closing_ = true;
      outbox_.clear();
    }
    ::shutdown(running->process.channel.get(), SHUT_WR);  // the process's cue to quit
  };

  for (;;) {
    bool stopping = false, want_start = false, have_output = false, activity = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
      want_start = start_wanted_;
      have_output = !outbox_.empty();
      activity = std::exchange(activity_, false);
    }
    // A window was just asked for: the grace starts again, so the process is never closed
    // under a request it has not read yet.
    if (activity && running && running->idle_since) running->idle_since = Clock::now();
    window_open_ = running && !running->closing && (!running->ready || !running->idle_since);
    if (stopping && !running) return;
    if (stopping && !running->closing) begin_close(options_.stop_grace);
    if (!running && want_start) {
      auto spawned = spawn(options_.argv, options_.environment);
      if (!spawned) {
        {
          std::lock_guard lock(mutex_);
          outbox_.clear();
          start_wanted_ = false;
        }
        on_end_(UiEnd{false, spawned.error()});
        continue;
      }
      running.emplace(std::move(*spawned));
      std::lock_guard lock(mutex_);
      pid_ = running->process.pid;
      start_wanted_ = false;
    }

    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (running) {
      fds[1].fd = running->process.channel.get();
      fds[1].events = POLLIN;
      if (have_output && !running->closing) fds[1].events |= POLLOUT;
      auto deadline = running->closing ? std::optional(running->close_deadline)
                      : running->idle_since
                          ? std::optional(*running->idle_since + idle_limit(*running))
                          : std::nullopt;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
    }
    if (::poll(fds, running ? 2 : 1, timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    if (!running) continue;

    if (fds[1].revents & POLLOUT) {
      std::lock_guard lock(mutex_);
      const ssize_t sent = ::send(running->process.channel.get(), outbox_.data(), outbox_.size(),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) outbox_.erase(0, static_cast<std::size_t>(sent));
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[16384];
      const ssize_t got = ::recv(running->process.channel.get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        running->reader.append(buffer, static_cast<std::size_t>(got));
        while (auto payload = running->reader.next()) {
          auto message = nlohmann::json::parse(*payload, nullptr, false);
          if (!message.is_object()) continue;
          if (message.contains("ready")) {
            // The windows it was started for come next; the grace runs from their hiding.
            running->ready = true;
            running->idle_since.reset();
          }
          if (auto visible = message.find("visible"); visible != message.end()) {
            const bool none = visible->is_number_integer() && visible->get<int>() == 0;
            if (none && !running->idle_since) running->idle_since = Clock::now();
            if (!none) running->idle_since.reset();
            continue;
          }
          inbox.push_back(std::move(message));
        }
        if (running->reader.fault()) ::kill(-running->process.pid, SIGKILL);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended();
        continue;
      }
    }
    for (auto& message : inbox) on_message_(message);
    inbox.clear();

    const auto now = Clock::now();
    if (running->closing && now >= running->close_deadline) {
      ::kill(-running->process.pid, SIGKILL);
      ended();
    } else if (!running->closing && running->idle_since &&
               now >= *running->idle_since + idle_limit(*running)) {
      begin_close(options_.stop_grace);
    }
  }
}

}  // namespace desktop
