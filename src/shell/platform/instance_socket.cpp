/*
 * Lets one agent per user own a Unix socket and answer one-line requests on it. instance_socket
 * picks the folder, claim_instance takes the lock file and then binds the socket, and
 * InstanceServer runs serve() on its own thread, which polls the clients and passes each request
 * line to the handler. Answers may come from other threads: they go through Loop's mutex-guarded
 * queue and a pipe that wakes the poll. The listener has to outlive that thread and holds the lock
 * until it is destroyed. instance_request is the client side.
 */
#include "platform/instance_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using base::Fd;

namespace {

// While this many clients are connected, serve() leaves the listening socket out of the poll, and
// further clients wait in the kernel's backlog.
constexpr std::size_t kMaxConnections = 8;

Error os_failure(const std::string& what) { return Error(what + ": " + last_os_error().message); }

// Owned by uid, a folder and not a link to one, closed to group and others.
bool private_folder(const fs::path& dir, uid_t uid) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // Mode 0700 passes; 0750 fails, because 0750 & 077 leaves 050.
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero: with Linux's 108-byte sun_path, a path of 107 bytes fits
  // and one of 108 is refused.
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// An empty result compares unequal to every uid, so both callers turn the peer away when its
// credentials can't be read.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

int remaining_ms(Clock::time_point deadline) {
  // Rounded up, so 0.3 ms left waits 1 ms instead of polling with 0 again and again until the
  // deadline. The cap means that a poll can time out before a deadline more than 60 seconds away.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

Result<fs::path> linux_instance_socket(const Getenv& getenv, uid_t uid, std::string_view identifier,
                                       const InstanceBases& bases) {
  fs::path dir;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // Tried in order: the session's runtime folder, the per-user folder under run_user, then one
  // made under tmp. The first two are used only if they are already private.
  if (runtime != nullptr && *runtime == '/' && private_folder(runtime, uid)) {
    dir = runtime;
  } else if (private_folder(bases.run_user / std::to_string(uid), uid)) {
    dir = bases.run_user / std::to_string(uid);
  } else {
    dir = bases.tmp / (std::string(identifier) + "-" + std::to_string(uid));
    // An existing folder is accepted here, so the check that follows must stay: under a shared
    // tmp, another user may have made one of that name.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(os_failure("Cannot create " + dir.string()));
    if (!private_folder(dir, uid))
      return fail(dir.string() + " is not a private folder of this user");
  }
  fs::path socket = dir / (std::string(identifier) + ".sock");
  // Checked now, so that the caller never gets a path that can't be bound.
  if (!socket_address(socket))
    return fail("The control socket's path is too long: " + socket.string());
  return socket;
}

Result<fs::path> instance_socket(std::string_view identifier) {
  const Getenv env = [](const char* name) { return std::getenv(name); };
  return linux_instance_socket(env, ::getuid(), identifier);
}

InstanceListener::InstanceListener(InstanceListener&& other) noexcept
    : path_(std::move(other.path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)) {}

InstanceListener::~InstanceListener() {
  // A moved-from listener has -1 here and must leave the files alone, since they belong to the one
  // it was moved into.
  if (lock_fd_ < 0) return;
  // Both names go while the lock is still held: the next agent finds a clean folder.
  ::unlink(path_.c_str());
  ::unlink((path_.string() + ".lock").c_str());
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(lock_fd_);
}

// Three outcomes: a listener when the claim succeeds, an empty optional when another process holds
// the lock, and an error for the rest.
Result<std::optional<InstanceListener>> claim_instance(const fs::path& socket) {
  const auto address = socket_address(socket);
  if (!address) return fail("The control socket's path is too long: " + socket.string());
  const fs::path lock_path = socket.string() + ".lock";
  // A few rounds: an agent that is leaving removes the lock file it holds, and a lock taken on a
  // file that is no longer under that name is worth nothing.
  for (int round = 0; round < 5; ++round) {
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return std::unexpected(os_failure("Cannot open " + lock_path.string()));
    // Doesn't wait for the holder. The kernel drops the lock when its last descriptor closes, so a
    // crashed agent doesn't block the next one.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<InstanceListener>();
      return std::unexpected(os_failure("Cannot lock " + lock_path.string()));
    }
    struct stat held{}, named{};
    if (::fstat(lock.get(), &held) != 0)
      return std::unexpected(os_failure("Cannot read " + lock_path.string()));
    // Say we open the file, the leaving agent unlinks it, and we then lock it. A third process
    // could create a new file of that name and lock that one too, and both would believe they own
    // the socket. Comparing inode and device shows that our file lost its name, and the next round
    // opens the new one.
    if (::stat(lock_path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev)
      continue;

    // The name is ours now: a socket file still there has nobody behind it.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(os_failure("Cannot remove the stale socket " + socket.string()));
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return std::unexpected(os_failure("Cannot create the control socket"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
      return std::unexpected(os_failure("Cannot bind " + socket.string()));
    // The folder is private already; the socket is too, whatever the umask.
    if (::chmod(socket.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
      // Built before the unlink, which can change errno.
      Error error = os_failure("Cannot listen on " + socket.string());
      ::unlink(socket.c_str());
      return std::unexpected(std::move(error));
    }
    // From here the listener owns both descriptors and removes both files when it is destroyed.
    return std::optional<InstanceListener>(
        InstanceListener(socket, lock.release(), listener.release()));
  }
  return fail("Cannot take the lock " + lock_path.string() + ": it keeps being replaced");
}

// The server thread's mailbox: answers come in from any thread and wake the poll through a pipe.
// Shared with every pending answer, so a late answer never writes to a closed descriptor.
struct InstanceServer::Loop {
  Fd wake_read, wake_write;
  std::mutex mutex;
  // Connection id and answer line, in the order posted; like stopping, guarded by the mutex.
  std::vector<std::pair<std::uint64_t, std::string>> answers;
  bool stopping = false;

  void wake() {
    const char byte = 1;
    (void)!::write(wake_write.get(), &byte, 1);  // a full pipe is already a pending wake-up
  }
  void post(std::uint64_t id, std::string line) {
    {
      // The answer is queued before the wake-up byte is written, so a woken server finds it. The
      // lock is released first, so the server doesn't wake only to wait for it.
      std::lock_guard lock(mutex);
      answers.emplace_back(id, std::move(line));
    }
    wake();
  }
};

namespace {

struct Connection {
  Fd fd;
  // Never reused, unlike a descriptor number, so a late answer can't reach a newer client.
  std::uint64_t id = 0;
  // First the limit for sending the request; once that is complete, the limit for handling it and
  // delivering the answer.
  Clock::time_point deadline;
  std::string in;
  std::string out;
  // How much of out the socket has taken so far.
  std::size_t sent = 0;
  bool asked = false;
  // Only marks the connection. It is removed at the end of the round, so that positions in the
  // vector still match the poll list until then.
  bool done = false;
};

// The server is going: answers already given, whether still on their way out or just posted,
// are sent if the socket takes them now.
void send_last_answers(std::vector<Connection>& connections,
                       std::vector<std::pair<std::uint64_t, std::string>>& answers) {
  for (auto& c : connections) {
    if (c.sent < c.out.size())
      (void)!::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent,
                    MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  for (auto& [id, line] : answers) {
    auto c =
        std::find_if(connections.begin(), connections.end(), [id](auto& x) { return x.id == id; });
    // An answer whose client has left, or that is over the limit, is dropped.
    if (c == connections.end() || line.size() > kInstanceLineLimit) continue;
    line += "\n";
    (void)!::send(c->fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void serve(int listen_fd, const std::shared_ptr<InstanceServer::Loop>& loop,
           const InstanceServer::Handler& handler, std::chrono::milliseconds request_timeout,
           std::chrono::milliseconds answer_timeout) {
  std::vector<Connection> connections;
  std::uint64_t next_id = 1;
  const uid_t own_uid = ::getuid();
  for (;;) {
    // Slot 0 is the wake-up pipe, slot 1 the listening socket if there is room for a client, and
    // then come the connections in the order of the vector.
    std::vector<pollfd> fds{{loop->wake_read.get(), POLLIN, 0}};
    const bool accepting = connections.size() < kMaxConnections;
    if (accepting) fds.push_back({listen_fd, POLLIN, 0});
    const std::size_t first_connection = fds.size();
    // Without connections the poll waits until it is woken; otherwise it waits until the nearest
    // deadline at the latest.
    int timeout = -1;
    for (const auto& c : connections) {
      // A connection still waiting for its answer is polled for input too, which is how a client
      // that hangs up is noticed.
      fds.push_back({c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      const int left = remaining_ms(c.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;

    if (fds[0].revents != 0) {
      char drain[64];
      // Emptied before the answers are taken. An answer posted in between leaves its byte in the
      // pipe and at worst causes one idle round; the other way round, its wake-up could be lost.
      while (::read(loop->wake_read.get(), drain, sizeof drain) > 0) {
      }
      std::vector<std::pair<std::uint64_t, std::string>> answers;
      {
        std::lock_guard lock(loop->mutex);
        answers.swap(loop->answers);
        if (loop->stopping) {
          // Runs with the mutex held, which is short because these sends don't wait.
          send_last_answers(connections, answers);
          return;
        }
      }
      for (auto& [id, line] : answers) {
        auto c = std::find_if(connections.begin(), connections.end(),
                              [id](auto& x) { return x.id == id; });
        if (c == connections.end()) continue;  // its client left
        if (line.size() > kInstanceLineLimit || line.find('\n') != std::string::npos) {
          c->done = true;  // no answer beats a broken one
        } else {
          c->out = std::move(line) + "\n";
        }
      }
    }

    if (accepting && fds[1].revents != 0) {
      for (;;) {
        Fd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) break;
        if (peer_uid(fd.get()) != own_uid) continue;  // another user's process: closed unread
        Connection& c = connections.emplace_back();
        c.fd = std::move(fd);
        c.id = next_id++;
        c.deadline = Clock::now() + request_timeout;
        if (connections.size() >= kMaxConnections) break;
      }
    }

    // Clients accepted in this round sit at the end of the vector, beyond the poll list, and get
    // their turn in the next round.
    for (std::size_t i = first_connection; i < fds.size(); ++i) {
      Connection& c = connections[i - first_connection];
      if (fds[i].revents == 0) continue;
      if (!c.out.empty()) {
        const ssize_t n =
            ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        // A partial send keeps the connection, and the next round goes on from this offset.
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN) || c.sent == c.out.size())
          c.done = true;  // one answer per connection
        continue;
      }
      char buffer[1024];
      const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        c.done = true;  // the client hung up (an answer still to come is dropped)
        continue;
      }
      if (n < 0 || c.asked) continue;  // anything after the request line is ignored
      c.in.append(buffer, static_cast<std::size_t>(n));
      const auto end = c.in.find('\n');
      if (end == std::string::npos) {
        if (c.in.size() > kInstanceLineLimit) c.done = true;
        continue;
      }
      // The last piece can bring the line break and still push the line over the limit, so the
      // length is checked here as well.
      if (end > kInstanceLineLimit) {
        c.done = true;
        continue;
      }
      c.asked = true;
      c.deadline = Clock::now() + answer_timeout;
      std::string request = c.in.substr(0, end);
      c.in.clear();
      // Called on the server thread, so a slow handler holds up every client. No lock is held, so
      // it may answer at once, or later from another thread. The callback keeps the id and not a
      // reference to c, because the vector moves its elements as it changes.
      handler(std::move(request),
              [loop, id = c.id](std::string line) { loop->post(id, std::move(line)); });
    }

    const auto now = Clock::now();
    std::erase_if(connections, [now](const Connection& c) { return c.done || c.deadline <= now; });
  }
}

}  // namespace

InstanceServer::InstanceServer(InstanceListener listener, Handler handler,
                               std::chrono::milliseconds request_timeout,
                               std::chrono::milliseconds answer_timeout)
    : listener_(std::move(listener)), loop_(std::make_shared<Loop>()) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    loop_->wake_read.reset(pipe_fds[0]);
    loop_->wake_write.reset(pipe_fds[1]);
  }
  // Without a wake-up pipe the server could not be stopped: it then serves nothing.
  if (!loop_->wake_read) return;
  // The thread gets the bare descriptor and not the listener, so listener_ has to stay until the
  // thread has been joined.
  thread_ =
      std::thread([fd = listener_.fd(), loop = loop_, handler = std::move(handler), request_timeout,
                   answer_timeout] { serve(fd, loop, handler, request_timeout, answer_timeout); });
}

// Sets the flag, wakes the poll and joins before the members go, so the socket and lock files are
// removed only after serving has ended. Must not run inside a handler: the server thread would be
// joining itself.
InstanceServer::~InstanceServer() {
  {
    std::lock_guard lock(loop_->mutex);
    loop_->stopping = true;
  }
  loop_->wake();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::string, InstanceFailure> instance_request(const fs::path& socket,
                                                             std::string_view request,
                                                             std::chrono::milliseconds timeout) {
  auto failure = [](std::string message, bool no_agent = false, bool timed_out = false) {
    return std::unexpected(InstanceFailure{no_agent, std::move(message), timed_out});
  };
  if (request.size() > kInstanceLineLimit || request.find('\n') != std::string_view::npos)
    return failure("The request is not one line of at most " + std::to_string(kInstanceLineLimit) +
                   " bytes");
  const auto address = socket_address(socket);
  if (!address) return failure("The control socket's path is too long: " + socket.string());
  // One limit for sending the request and receiving the answer together.
  const auto deadline = Clock::now() + timeout;

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failure(os_failure("Cannot create a socket").message);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // Either there is no socket file, or one is left with nobody listening. Only this case sets
    // no_agent.
    if (errno == ENOENT || errno == ECONNREFUSED)
      return failure("No agent runs for this user", true);
    return failure(os_failure("Cannot reach the agent at " + socket.string()).message);
  }
  if (peer_uid(fd.get()) != ::getuid())
    return failure("The control socket belongs to another user");

  const std::string line = std::string(request) + "\n";
  std::size_t sent = 0;
  std::string answer;
  while (true) {
    // The whole request goes out first; only then does the poll switch to waiting for the answer.
    pollfd p{fd.get(), static_cast<short>(sent < line.size() ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return failure("The agent did not answer in time", false, true);
    if (sent < line.size()) {
      const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return failure(os_failure("Cannot send to the agent").message);
      if (n > 0) sent += static_cast<std::size_t>(n);
      continue;
    }
    char buffer[1024];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return failure(os_failure("Cannot read the agent's answer").message);
    if (n == 0) return failure("The agent closed the connection without an answer");
    answer.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = answer.find('\n'); end != std::string::npos) {
      // Drops the line break and whatever came after it.
      answer.resize(end);
      return answer;
    }
    if (answer.size() > kInstanceLineLimit) return failure("The agent's answer is too long");
  }
}

bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // A pidfd becomes readable when the process ends, reaped or not.
  Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // ESRCH means that the process is already gone, which counts as ended; other failures leave that
  // unknown and give false.
  if (!process) return errno == ESRCH;
  for (;;) {
    pollfd p{process.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    // The poll may have stopped at the 60-second cap, so the clock decides: a limit of 90 seconds
    // takes one wait of 60 and another of about 30.
    if (ready == 0 && Clock::now() >= deadline) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace platform
