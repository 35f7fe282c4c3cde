// One agent per user, with the real program: a second start, a stale socket, and a pairing
// answered from a terminal (a pseudo-terminal here). The agents serve the real local API on
// 127.0.0.1:12998, so as root the test runs in a network namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "build_config.hpp"
#include "oms/http_client.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the real program several times with one Session's environment and checks what each start
// prints, its exit status, and what the running agent still serves. Programs that share a Session
// share a runtime folder, and so meet at the same control socket. OwnNetwork runs before the tests
// and tries to give them a private loopback; without one, SecondStart skips a test if the port
// already answers. A test starts its agent through start_agent(), which returns once socket and
// API are up, so that later starts find it.
constexpr auto kLimit = 20s;  // a bound for a broken build only
const std::string kBase = "http://127.0.0.1:12998";

// A loopback of our own: nothing else on this machine holds port 12998 there.
class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    // Needs root; on failure isolated stays false and the tests use the machine's own loopback.
    // Programs spawned afterwards inherit the new namespace.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    isolated = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
  }
  static inline bool isolated = false;
};
// The initializer registers the environment before main runs the tests. GoogleTest owns the object
// and deletes it, so nothing here may.
[[maybe_unused]] const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

// A user's session: its home and runtime folder, and its environment.
struct Session {
  TempDir home;
  Session() {
    fs::create_directory(home / "run");
    ::chmod((home / "run").c_str(), 0700);
  }
  // No DISPLAY is set, so a program counts as having no display unless a test passes one in extra.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> vars = {
        "PATH=" + std::string(std::getenv("PATH")),
        "HOME=" + home.path().string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "NO_COLOR=1",
        "ASAN_OPTIONS=detect_leaks=0",
    };
    vars.insert(vars.end(), extra.begin(), extra.end());
    return vars;
  }
  fs::path socket() const { return home / "run" / (std::string(build::app_identifier) + ".sock"); }
};

// The program, with its standard streams on pipes or on a pseudo-terminal.
class Program {
 public:
  Program(std::vector<std::string> args, const std::vector<std::string>& env,
          bool terminal = false) {
    args.insert(args.begin(), PRINT_AGENT_BINARY);
    // Both arrays point into the strings of args and vars, which must not change before
    // posix_spawn. vars is a copy because envp needs writable characters.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = env;
    for (auto& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    int child_end = -1;
    if (terminal) {
      // The test keeps the master side. O_CLOEXEC keeps it out of the child, and O_NOCTTY keeps it
      // from becoming the test's own controlling terminal.
      out_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ::grantpt(out_), ::unlockpt(out_);
      const std::string pts = ::ptsname(out_);
      // A session leader without a terminal gets the first one it opens as its controlling
      // terminal, here when the pseudo-terminal is opened as descriptor 0.
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
      for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, pts.c_str(), O_RDWR, 0);
    } else {
      int fds[2];
      (void)!::pipe2(fds, O_CLOEXEC);
      out_ = fds[0], child_end = fds[1];
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      // Both pipe ends close on exec, but the copies dup2 makes do not, so the child keeps just
      // its stdout and stderr.
      posix_spawn_file_actions_adddup2(&actions, child_end, 1);
      posix_spawn_file_actions_adddup2(&actions, child_end, 2);
    }
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // With the parent's copy closed, only the child side holds the write end, and read() can
    // report the end of the output.
    if (child_end >= 0) ::close(child_end);
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Program() {
    if (pid_ > 0) ::kill(pid_, SIGKILL), ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  // Everything it wrote so far (stdout and stderr together).
  const std::string& output() {
    char buffer[512];
    ssize_t n;
    // The descriptor is non-blocking, so the loop stops when nothing is waiting, at the end of a
    // pipe, or on the error a master gives once the other side is closed.
    while ((n = ::read(out_, buffer, sizeof buffer)) > 0)
      output_.append(buffer, static_cast<size_t>(n));
    return output_;
  }
  bool wait_for_output(const std::string& text) {
    // Searches all output gathered so far, so a text that came earlier or split over two reads is
    // still found.
    return wait_until([&] { return output().find(text) != std::string::npos; }, kLimit);
  }
  // Works only with a pseudo-terminal, where the bytes arrive as keyboard input; in pipe mode out_
  // is a read end.
  void type(const std::string& text) { (void)!::write(out_, text.data(), text.size()); }
  // The exit status once it ended by itself within the limit; -1 otherwise.
  int wait(std::chrono::milliseconds limit = kLimit) {
    int status = -1;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    // Collects what was written just before the end, so output() is complete for the checks that
    // follow.
    output();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int stop(int signal) {
    ::kill(pid_, signal);
    return wait();
  }
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// The one-second timeout keeps a port that accepts but never answers from holding up the polling
// loops.
bool api_up() {
  auto status = oms::HttpClient::with_timeout(1s)->get(kBase + "/status", {});
  return status && status->status == 200;
}

class SecondStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetwork::isolated && api_up())
      GTEST_SKIP() << "another program serves 127.0.0.1:12998 and no private network is available "
                      "(needs root)";
  }
  // An agent whose local API and control socket are up.
  std::unique_ptr<Program> start_agent(const Session& session) {
    auto agent = std::make_unique<Program>(std::vector<std::string>{"--minimized"}, session.env());
    // The socket file alone proves nothing, since a killed agent leaves one behind; the API has to
    // answer too.
    EXPECT_TRUE(wait_until([&] { return fs::exists(session.socket()) && api_up(); }, kLimit))
        << agent->output();
    return agent;
  }
};

TEST_F(SecondStart, WithoutADisplaySaysTheAgentRunsAndLeavesItRunning) {
  Session session;
  auto agent = start_agent(session);
  struct stat st{};
  ASSERT_EQ(::stat(session.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Program second({"--minimized"}, session.env());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(
      second.output(),
      "print-agent: already runs for this user. To answer a pairing request from this terminal: "
      "print-agent --pairing\n");

  // With a display, the running agent is asked for its settings window; this one has none.
  Program shown({}, session.env({"DISPLAY=:97"}));
  EXPECT_EQ(shown.wait(), 0);
  EXPECT_EQ(shown.output(),
            "print-agent: already runs for this user, but cannot show its settings window: it runs "
            "without a "
            "display\n");

  EXPECT_TRUE(agent->running());
  EXPECT_TRUE(api_up());
  EXPECT_EQ(agent->stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(session.socket()));
  EXPECT_FALSE(fs::exists(session.socket().string() + ".lock"));
}

// The desktop entry's Quit action: the agent stops as its tray's Quit stops it, and the command
// returns once it has ended.
TEST_F(SecondStart, QuitEndsTheRunningAgentAndSaysWhenNoneRuns) {
  Session session;
  auto agent = start_agent(session);
  Program quit({"--quit"}, session.env());
  EXPECT_EQ(quit.wait(), 0);
  EXPECT_EQ(quit.output(), "print-agent: the agent has ended.\n");
  // The agent is a child of the test, not of the --quit command, so its exit status has to be
  // collected here.
  EXPECT_EQ(agent->wait(), 0) << "ended, with status 0";
  EXPECT_FALSE(fs::exists(session.socket()));

  Program again({"--quit"}, session.env());
  EXPECT_EQ(again.wait(), 1);
  EXPECT_EQ(again.output(), "print-agent: no agent runs for this user.\n");
}

TEST_F(SecondStart, AnAgentThatDiedLeavesNothingThatStopsTheNext) {
  Session session;
  {
    auto crashed = start_agent(session);
    // An end by signal is no normal exit, so stop() gives -1, and the agent had no chance to clean
    // up.
    ASSERT_EQ(crashed->stop(SIGKILL), -1);
  }
  ASSERT_TRUE(fs::exists(session.socket())) << "a killed agent leaves its socket file";

  auto next = start_agent(session);
  EXPECT_TRUE(next->running()) << next->output();
  // That this start is told of a running agent shows that the new one answers at the socket path
  // the dead one had left occupied.
  Program second({}, session.env());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_NE(second.output().find("already runs"), std::string::npos) << second.output();
  EXPECT_EQ(next->stop(SIGTERM), 0);
}

TEST_F(SecondStart, PairingAnsweredFromATerminal) {
  for (const bool allow : {true, false}) {
    Session session;  // a fresh agent each time: no spacing to wait out
    auto agent = start_agent(session);
    Program terminal({"--pairing"}, session.env(), true);
    // Waiting for this line makes sure the terminal is already listening before the page asks.
    ASSERT_TRUE(terminal.wait_for_output("No pairing request is waiting.")) << terminal.output();

    // The post returns only once the request is answered, so it needs a thread of its own while
    // the test types.
    auto page = std::async(std::launch::async, [] {
      return oms::HttpClient().post(kBase + "/pair", {{"Content-Type", "application/json"}},
                                    R"({"app_name":"Shop & Co","lang":"pl"})");
    });
    // The terminal layer turns each "\n" into "\r\n", unlike in the tests that read from a pipe.
    ASSERT_TRUE(terminal.wait_for_output(
        "\"Shop & Co\" asks to print on this computer without asking again.\r\n"
        "Allow it? [y/n] "))
        << terminal.output();
    terminal.type(allow ? "y\n" : "n\n");
    EXPECT_EQ(terminal.wait(), 0) << terminal.output();
    EXPECT_NE(terminal.output().find(allow ? "Allowed: the agent saves the pairing and answers the "
                                             "page (a failed save is in its log)."
                                           : "Denied: the page was refused."),
              std::string::npos)
        << terminal.output();

    ASSERT_EQ(page.wait_for(kLimit), std::future_status::ready);
    auto answer = page.get();
    ASSERT_TRUE(answer) << answer.error().message;
    // Sent without a token: "authorized" tells whether the agent has a saved pairing, not who is
    // asking.
    auto status = oms::HttpClient().get(kBase + "/status", {});
    ASSERT_TRUE(status);
    if (allow) {
      ASSERT_EQ(answer->status, 200) << answer->body;
      const std::string token = nlohmann::json::parse(answer->body).at("token");
      EXPECT_EQ(token.size(), 36u);
      EXPECT_EQ(nlohmann::json::parse(status->body).at("authorized"), true);
      auto printers =
          oms::HttpClient().get(kBase + "/printers", {{"Authorization", "Bearer " + token}});
      ASSERT_TRUE(printers);
      // Only the token's acceptance is tested; a printer listing that fails for another reason is
      // no failure here.
      EXPECT_NE(printers->status, 401);
    } else {
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(answer->body, R"({"ok":false,"error":"Access denied"})");
      EXPECT_EQ(nlohmann::json::parse(status->body).at("authorized"), false);
    }
    EXPECT_EQ(agent->stop(SIGTERM), 0);
  }
}

TEST_F(SecondStart, PairingWithoutAnAgentSaysSo) {
  Session session;
  Program terminal({"--pairing"}, session.env(), true);
  EXPECT_EQ(terminal.wait(), 1);
  // Searched for rather than compared whole, because the pseudo-terminal changes the line ending.
  EXPECT_NE(terminal.output().find("print-agent: no agent runs for this user."), std::string::npos)
      << terminal.output();
}

}  // namespace
