// The display probes against loopback sockets: one that accepts and never answers (the probe
// gives up at its deadline), one that answers, and none at all (refused at once).
#include "qt/display_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket; with `answers`, a thread accepts each connection, reads what comes and
// writes one byte back, as a display server's first answer.
class Listener {
 public:
  Listener(const sockaddr* address, socklen_t length, bool answers)
      : fd_(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Stays false when the address is taken, which the search for a free port relies on. Without a
    // thread nobody accepts, but the kernel still completes connections into the backlog, so a
    // client connects and then hears nothing.
    listening_ = ::bind(fd_, address, length) == 0 && ::listen(fd_, 16) == 0;
    if (listening_ && answers) {
      // The thread uses `fd_` through `this`, so the object must stay where it is; callers hold it
      // by pointer.
      server_ = std::jthread([this] {
        for (;;) {
          const int client = ::accept(fd_, nullptr, nullptr);
          if (client < 0) return;
          char buffer[64];
          // Answers only a client that has sent something first.
          if (::read(client, buffer, sizeof buffer) > 0) (void)::write(client, "\1", 1);
          ::close(client);
        }
      });
    }
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    // Assigning an empty thread joins the old one. This has to come before the close, or the
    // thread could call accept on a number already reused for another descriptor.
    server_ = {};
    ::close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
  std::jthread server_;
};

// An X display on 127.0.0.1 whose port is free: the first from :100 on.
struct TcpDisplay {
  std::unique_ptr<Listener> listener;
  std::string name;
};
TcpDisplay tcp_display(bool answers) {
  for (int display = 100; display < 200; ++display) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(6000 + display));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto listener = std::make_unique<Listener>(reinterpret_cast<const sockaddr*>(&address),
                                               sizeof address, answers);
    if (listener->listening())
      return {std::move(listener), "127.0.0.1:" + std::to_string(display) + ".0"};
  }
  return {};
}

// Binding creates the socket file at `path`, and closing the socket does not remove it.
std::unique_ptr<Listener> unix_listener(const std::string& path, bool answers) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  return std::make_unique<Listener>(reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                    answers);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(DisplayProbe, ASilentServerIsGivenUpAtTheDeadline) {
  TempDir dir;
  const std::string path = (dir / "wayland-silent").string();
  auto wayland = unix_listener(path, false);
  auto x = tcp_display(false);
  ASSERT_TRUE(wayland->listening());
  ASSERT_TRUE(x.listener);

  auto start = Clock::now();
  EXPECT_EQ(display_probe::wayland_silent(path), "no answer within 2 s");
  const double wayland_took = seconds_since(start);
  start = Clock::now();
  const std::string x_why = display_probe::x11_silent(x.name);
  const double x_took = seconds_since(start);
  EXPECT_EQ(x_why, "127.0.0.1 port " + std::to_string(6000 + std::stoi(x.name.substr(10))) +
                       ": no answer within 2 s");
  std::printf("silent Wayland socket given up after %.3f s, silent X display (%s) after %.3f s\n",
              wayland_took, x.name.c_str(), x_took);
  // The lower bound shows that the probe really waited for an answer; the upper one, that it did
  // not wait much past its deadline.
  for (double took : {wayland_took, x_took}) {
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 2.5);
  }
}

TEST(DisplayProbe, AnAnsweringServerPassesAndNoServerIsToldAtOnce) {
  TempDir dir;
  const std::string path = (dir / "wayland-0").string();
  {
    // The inner block ends both listeners but leaves the Wayland socket's file behind, so the same
    // path is refused below, while a path never bound has no file.
    auto wayland = unix_listener(path, true);
    auto x = tcp_display(true);
    ASSERT_TRUE(wayland->listening());
    ASSERT_TRUE(x.listener);
    EXPECT_EQ(display_probe::wayland_silent(path), "");
    EXPECT_EQ(display_probe::x11_silent(x.name), "");
  }
  const auto start = Clock::now();
  EXPECT_EQ(display_probe::wayland_silent(path), "Connection refused");
  EXPECT_EQ(display_probe::wayland_silent((dir / "none").string()), "No such file or directory");
  // With no host in the name, the probe goes to the display's Unix socket instead of a TCP port.
  EXPECT_EQ(display_probe::x11_silent(":219"), "/tmp/.X11-unix/X219: No such file or directory");
  EXPECT_EQ(display_probe::x11_silent("nonsense"), "not a display name");
  // Four failures in under 1 s: none of them waited for the 2 s deadline.
  EXPECT_LT(seconds_since(start), 1.0);
}

}  // namespace
