// The real print-agent binary, started headless in an empty home.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>

#include "agent_process.hpp"
#include "build_config.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Agent {
 public:
  explicit Agent(const TempDir& home, std::vector<std::string> extra_env = {}) {
    // The session's private runtime folder: the control socket of this agent alone.
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH")),
        "HOME=" + home.path().string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "NO_COLOR=1",
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = PRINT_AGENT_BINARY, minimized = "--minimized";
    char* argv[] = {binary.data(), minimized.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends the signal once the agent takes it, and returns the exit status (-1 if it did not exit
  // normally in time).
  int stop(int signal) {
    (void)wait_until([&] { return agent_test::catches_signal(pid_, signal); }, 5s);
    ::kill(pid_, signal);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string utc_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Waits until the file holds `count` start lines (the writer is asynchronous); returns it.
std::string wait_for_lines(const fs::path& file, size_t count) {
  std::string text;
  (void)wait_until(
      [&] {
        text = read_file(file);
        size_t found = 0;
        for (size_t pos = text.find("Запуск Print Agent..."); pos != std::string::npos;
             pos = text.find("Запуск Print Agent...", pos + 1))
          ++found;
        return found >= count;
      },
      5s);
  return text;
}

TEST(HeadlessAgent, StartsLogsAppendsAndExitsZeroOnSignals) {
  TempDir home;
  const std::string id(build::app_identifier);
  const fs::path log = home / "state" / id / "logs" / ("print-agent.log." + utc_today());

  {
    Agent agent(home);
    ASSERT_GT(agent.pid(), 0);
    const std::string text = wait_for_lines(log, 1);
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO print_agent: Запуск Print Agent...\n(.*\n)*)")))
        << text;
    // The settings folder is made once the log has begun: wait for it, not for the order.
    EXPECT_TRUE(wait_until([&] { return fs::is_directory(home / "config" / id); }, 5s));
    EXPECT_EQ(agent.stop(SIGTERM), 0);
  }
  {
    Agent agent(home);
    wait_for_lines(log, 2);
    EXPECT_EQ(agent.stop(SIGINT), 0);
  }
  const std::string text = read_file(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') >= 2, true);
  EXPECT_NE(text.find("Запуск Print Agent..."), text.rfind("Запуск Print Agent..."));
}

TEST(HeadlessAgent, InvalidSettingsNeverStopStartUpAndAreNotRewritten) {
  TempDir home;
  const std::string id(build::app_identifier);
  const fs::path config = home / "config" / id;
  fs::create_directories(config);
  const std::string invalid = R"({"pair_token": "t", "profiles": {"label_cdek": 5}})";
  write_file(config / "settings.json", invalid);

  Agent agent(home);
  wait_for_lines(home / "state" / id / "logs" / ("print-agent.log." + utc_today()), 1);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  EXPECT_EQ(read_file(config / "settings.json"), invalid);
}

TEST(HeadlessAgent, RunsWithoutALogWhenTheLogFolderCannotBeCreated) {
  TempDir home;
  write_file(home / "state", "a file where the state folder should be");
  Agent agent(home);
  // Up once it has made its settings folder, which comes after the log's.
  EXPECT_TRUE(
      wait_until([&] { return fs::is_directory(home / "config" / build::app_identifier); }, 5s));
  int status = 0;
  EXPECT_EQ(::waitpid(agent.pid(), &status, WNOHANG), 0) << "the agent ended";
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// Without a display the agent's process maps no Qt library: Qt comes only with the tray module.
TEST(HeadlessAgent, MapsNoQtLibrary) {
  TempDir home;
  Agent agent(home);
  wait_for_lines(
      home / "state" / build::app_identifier / "logs" / ("print-agent.log." + utc_today()), 1);
  const std::string maps = read_file("/proc/" + std::to_string(agent.pid()) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos);  // the file was read
  EXPECT_EQ(maps.find("libQt"), std::string::npos) << maps;
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// A display that can't be used: one WARN line saying why, and the agent runs headless.
TEST(HeadlessAgent, ADisplayThatCannotBeUsedFallsBackToHeadless) {
  const struct {
    std::vector<std::string> env;
    std::string why;
  } cases[] = {
      {{"DISPLAY=:219"}, "DISPLAY=:219 names no X server that answers"},
      {{"WAYLAND_DISPLAY=wayland-219"},
       "WAYLAND_DISPLAY=wayland-219 names no compositor that answers"},
      // Both named, neither there: both reasons, in the order they were tried.
      {{"WAYLAND_DISPLAY=wayland-219", "DISPLAY=:219"},
       "WAYLAND_DISPLAY=wayland-219 names no compositor that answers"},
  };
  for (const auto& c : cases) {
    TempDir home;
    Agent agent(home, c.env);
    const fs::path log =
        home / "state" / build::app_identifier / "logs" / ("print-agent.log." + utc_today());
    std::string text;
    EXPECT_TRUE(wait_until(
        [&] {
          return (text = read_file(log)).find("Running without windows or tray") !=
                 std::string::npos;
        },
        10s))
        << text;
    EXPECT_NE(text.find(" WARN print_agent::shell: Running without windows or tray: " + c.why),
              std::string::npos)
        << text;
    if (c.env.size() == 2) {
      EXPECT_NE(text.find("; DISPLAY=:219 names no X server that answers"), std::string::npos)
          << text;
    }
    int status = 0;
    EXPECT_EQ(::waitpid(agent.pid(), &status, WNOHANG), 0) << "the agent ended";
    EXPECT_EQ(agent.stop(SIGTERM), 0);
  }
}

// A listening socket that never accepts nor answers: the kernel completes connections to it.
class SilentListener {
 public:
  explicit SilentListener(const sockaddr* address, socklen_t length)
      : fd_(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    listening_ = ::bind(fd_, address, length) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentListener() { ::close(fd_); }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// Displays whose socket accepts and then stays silent: the agent falls back within the probes'
// deadline (2 s each), serves /status, and says why in one WARN line.
TEST(HeadlessAgent, ADisplayThatAcceptsAndNeverAnswersFallsBackInTime) {
  TempDir sockets;
  sockaddr_un wayland{};
  wayland.sun_family = AF_UNIX;
  const std::string wayland_path = (sockets / "wayland-silent").string();
  std::strcpy(wayland.sun_path, wayland_path.c_str());
  SilentListener silent_wayland(reinterpret_cast<const sockaddr*>(&wayland), sizeof wayland);
  ASSERT_TRUE(silent_wayland.listening());
  // An X display on TCP: the first free port from 6100 on.
  std::unique_ptr<SilentListener> silent_x;
  int display = 100;
  for (; display < 200; ++display) {
    sockaddr_in x{};
    x.sin_family = AF_INET;
    x.sin_port = htons(static_cast<std::uint16_t>(6000 + display));
    x.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    silent_x = std::make_unique<SilentListener>(reinterpret_cast<const sockaddr*>(&x), sizeof x);
    if (silent_x->listening()) break;
  }
  ASSERT_TRUE(silent_x->listening());
  const std::string x_display = "127.0.0.1:" + std::to_string(display);

  const struct {
    std::vector<std::string> env;
    std::string why;
    std::chrono::seconds probes;  // the deadlines the agent waits out
  } cases[] = {
      {{"DISPLAY=" + x_display},
       "DISPLAY=" + x_display + " names no X server that answers (127.0.0.1 port " +
           std::to_string(6000 + display) + ": no answer within 2 s)",
       2s},
      {{"WAYLAND_DISPLAY=" + wayland_path},
       "WAYLAND_DISPLAY=" + wayland_path + " names no compositor that answers (" + wayland_path +
           ": no answer within 2 s)",
       2s},
      {{"WAYLAND_DISPLAY=" + wayland_path, "DISPLAY=" + x_display},
       "WAYLAND_DISPLAY=" + wayland_path + " names no compositor that answers (" + wayland_path +
           ": no answer within 2 s); DISPLAY=" + x_display + " names no X server that answers",
       4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir home;
    const auto start = std::chrono::steady_clock::now();
    Agent agent(home, c.env);
    auto client = oms::HttpClient::with_timeout(1s);
    ASSERT_TRUE(wait_until(
        [&] {
          auto answer = client->get("http://127.0.0.1:12998/status", {});
          return answer && answer->status == 200;
        },
        20s));
    const auto served = std::chrono::steady_clock::now() - start;
    std::printf("/status served %.2f s after the start, with probes of %lld s\n",
                std::chrono::duration<double>(served).count(),
                static_cast<long long>(c.probes.count()));
    EXPECT_GE(served, c.probes);
    // The probes' deadlines and an ASan build's start on a busy machine.
    EXPECT_LT(served, c.probes + 6s);
    const fs::path log =
        home / "state" / build::app_identifier / "logs" / ("print-agent.log." + utc_today());
    // The line may come a moment after the port is open.
    std::string text;
    EXPECT_TRUE(wait_until(
        [&] { return (text = read_file(log)).find(" WARN ") != std::string::npos; }, 10s));
    std::vector<std::string> warnings;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find(" WARN ") != std::string::npos) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << text;
    EXPECT_NE(
        warnings[0].find(" WARN print_agent::shell: Running without windows or tray: " + c.why),
        std::string::npos)
        << text;
    EXPECT_EQ(agent.stop(SIGTERM), 0);
  }
}

}  // namespace
