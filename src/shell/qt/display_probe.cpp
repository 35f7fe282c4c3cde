#include "qt/display_probe.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/fd.hpp"

namespace display_probe {

namespace {

using Clock = std::chrono::steady_clock;

std::string no_answer(std::chrono::milliseconds deadline) {
  const auto ms = deadline.count();
  return "no answer within " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

// Until `fd` is ready for `events`, or the deadline.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{fd, events, 0};
    const int count = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (count > 0) return true;
    if (count < 0 && errno != EINTR) return false;
  }
}

// Connects, sends `opening` and waits for the first byte of an answer. Empty when it came.
std::string ask(const sockaddr* address, socklen_t length, std::string_view opening,
                Clock::time_point deadline, std::chrono::milliseconds allowed) {
  base::Fd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::strerror(errno);
  if (::connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS) return std::strerror(errno);
    if (!ready(fd.get(), POLLOUT, deadline)) return no_answer(allowed);
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return std::strerror(error);
  }
  // A few bytes: they fit in any socket's buffer at once.
  if (::send(fd.get(), opening.data(), opening.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(opening.size()))
    return std::strerror(errno);
  if (!ready(fd.get(), POLLIN, deadline)) return no_answer(allowed);
  char byte = 0;
  const ssize_t got = ::recv(fd.get(), &byte, 1, 0);
  if (got < 0) return std::strerror(errno);
  if (got == 0) return "the connection was closed without an answer";
  return {};
}

// A Unix socket's address; `abstract`: in the abstract namespace (a leading NUL).
std::string ask_unix(const std::string& path, bool abstract, std::string_view opening,
                     Clock::time_point deadline, std::chrono::milliseconds allowed) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) return "the socket's path is too long";
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // A file's path with its NUL, or the abstract name after its leading one: the same length.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return ask(reinterpret_cast<const sockaddr*>(&address), length, opening, deadline, allowed);
}

}  // namespace

std::string wayland_silent(const std::string& socket_path, std::chrono::milliseconds deadline) {
  // wl_display (object 1) sync, opcode 0, 12 bytes, new callback object 2; a compositor
  // answers with the callback's done event. Words in the machine's byte order.
  const std::array<std::uint32_t, 3> sync{1, 12u << 16, 2};
  return ask_unix(socket_path, false, {reinterpret_cast<const char*>(sync.data()), sizeof sync},
                  Clock::now() + deadline, deadline);
}

std::string x11_silent(const std::string& display, std::chrono::milliseconds deadline) {
  // [protocol/]host:number[.screen]
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return "not a display name";
  std::string host = display.substr(0, colon), protocol;
  if (host.starts_with('/')) return {};  // a socket's path (macOS's launchd): left to the client
  if (const std::size_t slash = host.find('/'); slash != std::string::npos) {
    protocol = host.substr(0, slash);
    host = host.substr(slash + 1);
  }
  const std::string digits = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.size() > 4)
    return "not a display name";
  const int number = std::stoi(digits);

  // The opening of a connection: byte order 'l', protocol 11.0, no authorization.
  const std::array<unsigned char, 12> opening{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string_view bytes(reinterpret_cast<const char*>(opening.data()), opening.size());
  const Clock::time_point until = Clock::now() + deadline;

  if (protocol == "unix" || (protocol.empty() && (host.empty() || host == "unix"))) {
    // As X clients look: the abstract socket first, then the file.
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string abstract = ask_unix(path, true, bytes, until, deadline);
    if (abstract.empty()) return {};
    const std::string file = ask_unix(path, false, bytes, until, deadline);
    return file.empty() ? std::string() : path + ": " + file;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(6000 + number);
  if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0)
    return host + ": " + ::gai_strerror(error);
  std::string why;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    why = ask(each->ai_addr, each->ai_addrlen, bytes, until, deadline);
    if (why.empty()) break;
  }
  ::freeaddrinfo(found);
  return why.empty() ? why : host + " port " + port + ": " + why;
}

}  // namespace display_probe
