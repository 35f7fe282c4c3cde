// The Agent's stop, in a process of its own (agent_child) with LeakSanitizer on: whatever is in
// flight, a signal ends the process within 2 s with status 0, the log written to its last line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "config/settings.hpp"
#include "fake_cups.hpp"
#include "fake_shell.hpp"
#include "oms/http_client.hpp"
#include "oms_simulator.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "2c5e8f0a-1b3d-4e6f-8a9b-0c1d2e3f4a5b";
constexpr auto kLimit = 20s;  // a bound for a broken build only

template <class F>
bool eventually(F condition) {
  const auto until = Clock::now() + kLimit;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// agent_child with the test's environment (PATH with the fake lp), its standard output read
// for the "LISTENING <port>" line.
class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& root, const std::string& oms_url) {
    ::setenv("NO_COLOR", "1", 1);  // plain log lines
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string binary = AGENT_CHILD_BINARY, root_arg = root.string(), url = oms_url;
    char* argv[] = {binary.data(), root_arg.data(), url.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  std::uint16_t port() {
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return 0;
      text.append(buf, static_cast<std::size_t>(n));
    }
    unsigned port = 0;
    std::istringstream(text.substr(text.find(' ') + 1)) >> port;
    return static_cast<std::uint16_t>(port);
  }

  // Sends the signal (once the process takes it) and waits for the end, at most kLimit. The
  // status, or -1 if it did not exit normally; `took` is the time from the signal to the end.
  int stop(int signal, Clock::duration& took) {
    for (int i = 0; i < 2000 && !catches(signal); ++i) std::this_thread::sleep_for(5ms);
    const auto sent = Clock::now();
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() - sent > kLimit) return -1;
      std::this_thread::sleep_for(2ms);
    }
    took = Clock::now() - sent;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool catches(int signal) const {
    std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:"))
        return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

std::vector<std::string> log_lines(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  if (!std::filesystem::is_directory(dir)) return lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::istringstream text(read_file(entry.path()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  return lines;
}

std::string print_body(const std::string& document) {
  return R"({"profile_id":"label","format":"zpl","data":")" + document + R"("})";
}

// A pairing dialog waiting for the user, a poll the cloud never answers, a job printing and
// two more queued: all of it ends within 2 s, and the queued jobs are said in the log.
TEST(AgentStop, EndsWithinTwoSecondsWhateverIsInFlight) {
  TempDir root;
  FakeCups cups;
  cups.reply("lp", {.delay = 800ms});
  OmsSimulator sim;
  sim.set_script({{"polls", {{{"hang", true}}}}});
  FakeShell files(root.path());  // where agent_child's FakeShell keeps its folders
  ASSERT_TRUE(
      config::save_settings(files, config::Settings{kToken, {{"label", "Zebra"}}, std::nullopt}));

  AgentProcess agent(root.path(), sim.base_url());
  const std::uint16_t port = agent.port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The page waits for the user's answer; it gets none, only the connection's end.
  auto pairing = std::async(std::launch::async, [&] {
    return oms::HttpClient().post(base + "/pair", {{"Content-Type", "application/json"}},
                                  R"({"app_name":"Shop"})");
  });
  // The poll is in the cloud's hands, which never answer it.
  ASSERT_TRUE(sim.wait_until([](const nlohmann::json& requests) { return !requests.empty(); }));
  // Three jobs: the first is printing (lp takes 800 ms), two wait behind it.
  const oms::Headers headers = {{"Authorization", std::string("Bearer ") + kToken},
                                {"Content-Type", "application/json"}};
  for (const char* document : {"Zmlyc3Q=", "c2Vjb25k", "dGhpcmQ="}) {
    auto accepted = oms::HttpClient().post(base + "/print", headers, print_body(document));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    ASSERT_EQ(accepted->status, 200);
  }
  ASSERT_TRUE(eventually([&] { return !cups.calls().empty(); }));
  ASSERT_EQ(pairing.wait_for(0s), std::future_status::timeout);

  Clock::duration took{};
  EXPECT_EQ(agent.stop(SIGTERM, took), 0);  // 0 also says LeakSanitizer found nothing
  EXPECT_LT(took, 2s);

  ASSERT_EQ(pairing.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(pairing.get().has_value());  // closed without an answer

  const auto calls = cups.calls();
  ASSERT_EQ(calls.size(), 1u);  // the job in hand, and no other
  EXPECT_EQ(calls[0].file, "first");
  const auto lines = log_lines(files.log_path);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(
      " INFO print_agent::queue: Задача печати выполнена успешно"))
      << lines[lines.size() - 2];
  EXPECT_TRUE(lines.back().ends_with(
      " WARN print_agent::queue: Агент остановлен, не напечатано задач из очереди: 2"))
      << lines.back();
  for (const auto& line : lines) EXPECT_EQ(line.find("Request error"), std::string::npos) << line;
}

// Idle, by SIGINT: nothing to say at the end, nothing queued, nothing leaked.
TEST(AgentStop, AnIdleAgentEndsAtOnceAndSaysNothingOfAQueue) {
  TempDir root;
  FakeCups cups;
  OmsSimulator sim;
  AgentProcess agent(root.path(), sim.base_url());
  ASSERT_NE(agent.port(), 0);
  Clock::duration took{};
  EXPECT_EQ(agent.stop(SIGINT, took), 0);
  EXPECT_LT(took, 2s);
  const auto lines = log_lines(FakeShell(root.path()).log_path);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().ends_with(" INFO print_agent: Запуск Print Agent...")) << lines.front();
  for (const auto& line : lines) EXPECT_EQ(line.find("не напечатано"), std::string::npos) << line;
}

}  // namespace
