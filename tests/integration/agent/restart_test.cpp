// The real program restarting into a replaced program file, as after a package upgrade: at the
// first quiet moment, once, into the new file, the job in hand printed once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "agent_process.hpp"
#include "build_config.hpp"
#include "fake_cups.hpp"

namespace {

using namespace std::chrono_literals;
using namespace agent_test;
namespace fs = std::filesystem;

// Runs the real binary as a child process and judges it from outside: by its HTTP answers, the
// /proc link to its executable, its log files and the calls the fake lp recorded. Installed lays
// out a home with saved settings, starts the program from there, swaps its file by a rename and
// ends it. FakeCups has to exist before start(), which hands the test's PATH on to the agent. The
// port is fixed, so only one agent can serve these tests at a time.
const std::string kBase = "http://127.0.0.1:12998";
// The profile_id has to match the profile "label" that Installed saves, which leads to the printer
// Zebra.
const std::string kPrint = R"({"profile_id":"label","format":"zpl","data":"XlhBXlha"})";

// The search resumes one character after each match's start, so overlapping matches count too:
// "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

// The installed program in a home of its own, its file replaceable: started as
// <home>/bin/print-agent, watched every 100 ms.
class Installed {
 public:
  Installed() {
    fs::create_directories(home_ / "bin");
    fs::copy_file(PRINT_AGENT_BINARY, program());
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    FakeShell files(home_.path());
    // Has to be the folder the agent derives from the XDG_CONFIG_HOME that start() sets, or the
    // token and profile saved here would not be found.
    files.config_path = home_ / "config" / std::string(build::app_identifier);
    config::Settings settings;
    settings.pair_token = kToken;
    settings.profiles = {{"label", "Zebra"}};
    EXPECT_TRUE(config::save_settings(files, settings));
  }
  ~Installed() {
    // Reached with a live child when a test ends before stop(). After a successful stop() pid_ is
    // -1, so a process id the system may have reused is not signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  fs::path program() const { return home_ / "bin" / "print-agent"; }
  const TempDir& home() const { return home_; }

  void start() {
    // The child gets this list and nothing else; apart from PATH, no variable of the test's own
    // environment, such as DISPLAY, reaches it.
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH")),  // the fake lp first
        "HOME=" + home_.path().string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        "XDG_STATE_HOME=" + (home_ / "state").string(),
        "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
        "NO_COLOR=1",
        "PRINT_AGENT_UPDATE_CHECK_MS=100",
    };
    // Holds pointers into the strings of env, so env must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = program().string();
    char* argv[] = {binary.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    ASSERT_TRUE(wait_until([] { return status().has_value(); }, 20s));
  }

  // What the package manager does: a new file renamed over the old one.
  void replace(const std::string& content, fs::perms mode) {
    // Written beside the target, so the rename stays in one file system and swaps the file in one
    // step. The mode is set before it, so the agent never finds the new file half written or with
    // other permissions.
    write_file(home_ / "bin" / "print-agent.new", content);
    fs::permissions(home_ / "bin" / "print-agent.new", mode);
    fs::rename(home_ / "bin" / "print-agent.new", program());
  }

  // On Linux the link ends in " (deleted)" once the running file has been replaced. If the link
  // cannot be read, the result is an empty string, not an exception.
  std::string exe() const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).string();
  }
  std::string log() const {
    std::string text;
    for (const auto& line :
         log_lines(home_ / "state" / std::string(build::app_identifier) / "logs"))
      text += line + "\n";
    return text;
  }
  // Asks the port, not a particular process; no answer and any status but 200 both give nullopt,
  // which lets wait_until poll it.
  static std::optional<std::string> status() {
    auto answer = oms::HttpClient().get(kBase + "/status", {});
    if (!answer || answer->status != 200) return std::nullopt;
    return answer->body;
  }
  // Gives -1 for an end by signal as well as for no end within 10 s. In the second case pid_ is
  // kept, so the destructor still kills the child.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  TempDir home_;
  pid_t pid_ = -1;
};

TEST(AgentRestart, IntoTheReplacedProgramOnceTheJobInHandIsDone) {
  FakeCups cups;
  // The 3 s must outlast the one-second sleep below, so that the job is still in hand when the
  // executable is checked.
  cups.reply("lp", {.out = "request id is Zebra-7 (1 file(s))\n", .delay = 3s});
  Installed agent;
  // The new program: another version, which runs a fresh copy of this build.
  const fs::path next = agent.home() / "bin" / "print-agent-next";
  // A name of its own makes the new program recognisable: after the script's exec, the /proc link
  // reads print-agent-next.
  fs::copy_file(PRINT_AGENT_BINARY, next);
  agent.start();
  const pid_t pid = agent.pid();
  const std::string before = agent.exe();

  auto printed = oms::HttpClient().post(kBase + "/print", kAuthorized, kPrint);
  ASSERT_TRUE(printed);
  ASSERT_EQ(printed->status, 200) << printed->body;
  // A recorded call means lp has been started, so the replacement below falls into the middle of
  // the job.
  ASSERT_TRUE(wait_until([&] { return cups.calls().size() == 1; }, 10s));
  agent.replace(
      "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'print-agent 9.9.9'; exit 0; }\nexec " +
          next.string() + " \"$@\"\n",
      fs::perms::owner_all);

  // lp still has the job: ten looks later, the agent is the same program.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(agent.exe(), before + " (deleted)");
  EXPECT_EQ(count(agent.log(), "restarting"), 0u) << agent.log();

  // Then the same process runs the new file, answers again, and took its settings along.
  ASSERT_TRUE(wait_until([&] { return agent.exe() == next.string(); }, 20s)) << agent.log();
  ASSERT_TRUE(wait_until([] { return Installed::status().has_value(); }, 20s)) << agent.log();
  EXPECT_EQ(agent.pid(), pid);
  EXPECT_NE(Installed::status()->find(R"("authorized":true)"), std::string::npos);
  // start() passes no arguments, so a --minimized found here was added by the restart and came
  // through the script's "$@".
  const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find("--minimized"), std::string::npos);

  // The job before it printed once; one after it prints too.
  auto after = oms::HttpClient().post(kBase + "/print", kAuthorized, kPrint);
  ASSERT_TRUE(after && after->status == 200);
  ASSERT_TRUE(wait_until([&] { return cups.calls().size() == 2; }, 10s));
  // Leaves time for an unwanted third lp call to show up before the count is checked again.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cups.calls().size(), 2u);

  const std::string log = agent.log();
  EXPECT_EQ(
      count(log, " INFO print_agent::update: Updates: Print Agent " + std::string(build::version) +
                     " was replaced by 9.9.9; restarting into it"),
      1u)
      << log;
  // Both runs log to the same state folder, so the text holds one start line for each.
  EXPECT_EQ(count(log, "Запуск Print Agent..."), 2u) << log;
  EXPECT_EQ(count(log, "Задача печати выполнена успешно"), 1u) << log;
  EXPECT_EQ(agent.stop(), 0);
}

TEST(AgentRestart, AReplacementThatCannotRunIsOneWarningAndTheAgentGoesOn) {
  FakeCups cups;
  Installed agent;
  agent.start();
  const std::string before = agent.exe();
  // Without the execute bit, exec fails with EACCES, which is 13 on Linux and the error the
  // warning below has to quote.
  agent.replace("not a program\n", fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(wait_until([&] { return count(agent.log(), " WARN ") > 0; }, 10s));
  std::this_thread::sleep_for(1s);  // ten more looks
  const std::string log = agent.log();
  EXPECT_EQ(
      count(log, " WARN print_agent::update: Updates: cannot restart into the new " +
                     agent.program().string() + " (Permission denied (os error 13)); this agent (" +
                     std::string(build::version) + ") goes on"),
      1u)
      << log;
  // Wider than the check before it: no other update message of any wording may be in the log.
  EXPECT_EQ(count(log, "Updates:"), 1u) << log;
  EXPECT_EQ(agent.exe(), before + " (deleted)");
  EXPECT_TRUE(Installed::status());
  EXPECT_EQ(agent.stop(), 0);
}

TEST(AgentRestart, VersionFlagAnswersTheBuildsVersion) {
  TempDir out;
  const std::string command =
      std::string(PRINT_AGENT_BINARY) + " --version > " + (out / "v").string();
  // The shell does the redirection; system() returns 0 only if the program itself exited with 0.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(out / "v"), "print-agent " + std::string(build::version) + "\n");
}

}  // namespace
