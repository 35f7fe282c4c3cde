// The real print-agent binary, started headless in an empty home.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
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

}  // namespace
