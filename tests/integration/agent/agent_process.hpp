// agent_child, the Agent in a process of its own, driven by the tests of integration/agent.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "fake_shell.hpp"
#include "oms/http_client.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

extern char** environ;

namespace agent_test {

using namespace std::chrono_literals;

// The process has its handler for the signal in place: one sent earlier would end it by the
// default action.
inline bool catches_signal(pid_t pid, int signal) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "2c5e8f0a-1b3d-4e6f-8a9b-0c1d2e3f4a5b";
constexpr auto kLimit = 20s;  // a bound for a broken build only

// What a paired page sends with a JSON body.
inline const oms::Headers kAuthorized = {{"Authorization", std::string("Bearer ") + kToken},
                                         {"Content-Type", "application/json"}};

// Settings under root as agent_child's FakeShell keeps them: paired, "label" mapped to Zebra.
inline void save_paired(const std::filesystem::path& root) {
  FakeShell files(root);
  config::Settings settings;
  settings.pair_token = kToken;
  settings.profiles = {{"label", "Zebra"}};
  ASSERT_TRUE(config::save_settings(files, settings));
}

// agent_child with the test's environment (PATH with the fake lp), its standard output read
// for the "LISTENING <port>" line.
class AgentProcess {
 public:
  // extra: agent_child's optional arguments (port, deadlines).
  AgentProcess(const std::filesystem::path& root, const std::string& oms_url,
               std::vector<std::string> extra = {}) {
    ::setenv("NO_COLOR", "1", 1);  // plain log lines
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> args = {AGENT_CHILD_BINARY, root.string(), oms_url};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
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

  // 0 when it could not listen.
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
  // Killed without a chance to stop (a crash, a logout): what it started is left to itself.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int stop(int signal, Clock::duration& took) {
    (void)wait_until([&] { return catches_signal(pid_, signal); }, 10s);
    const auto sent = Clock::now();
    ::kill(pid_, signal);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, kLimit)) return -1;
    took = Clock::now() - sent;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

inline std::vector<std::string> log_lines(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  if (!std::filesystem::is_directory(dir)) return lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::istringstream text(read_file(entry.path()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  return lines;
}

}  // namespace agent_test
