// The window process's lifecycle, with a stand-in program (fake_ui.py) on the real socket pair:
// started by the first window, ended by the idle grace, told when it dies, never left running.
#include "desktop/ui_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::UiEnd;
using desktop::UiProcess;
using desktop::UiProcessOptions;
using nlohmann::json;

// Debian's Python itself: a wrapper script in between would be the process the tests watch.
const std::vector<std::string> kFakeUi = {"/usr/bin/python3",
                                          PROJECT_SOURCE_DIR "/tests/unit/desktop/fake_ui.py"};

// Signal 0 delivers nothing and only asks whether the process exists. Pid 0 would mean the
// caller's own process group, hence the guard. A child that has exited but has not been waited for
// still counts as alive, so false also shows that it was reaped.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The callbacks store what they are told under `mutex`, since they may run on another thread than
// the test. They capture the fixture, so the process object must go first; as a local of the test
// body it does.
class UiProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<UiProcess> start(UiProcessOptions options) {
    return std::make_unique<UiProcess>(
        std::move(options),
        [this](const json& message) {
          std::lock_guard lock(mutex);
          messages.push_back(message);
        },
        [this](const UiEnd& end) {
          std::lock_guard lock(mutex);
          ends.push_back(end);
        });
  }
  // Searches everything received so far, so an earlier equal message matches at once. That is why
  // a second window in a test uses a new number.
  bool received(const json& message) {
    return wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return std::find(messages.begin(), messages.end(), message) != messages.end();
        },
        10s);
  }
  // Returns a copy, so the caller can look at it without the lock. Calling this while holding
  // `mutex` would deadlock.
  std::vector<UiEnd> ended() {
    std::lock_guard lock(mutex);
    return ends;
  }

  std::mutex mutex;
  std::vector<json> messages;
  std::vector<UiEnd> ends;
};

TEST_F(UiProcessTest, StartsOnTheFirstWindowEndsWhenIdleAndStartsAgain) {
  auto ui = start({.argv = kFakeUi, .idle_grace = 300ms});
  // With `false` a message does not start a process; pid 0 stands for none running.
  ui->send({{"close", "pair"}}, false);  // nothing runs: not worth a process
  EXPECT_EQ(ui->pid(), 0);

  ui->send({{"show", 1}});
  ASSERT_TRUE(received({{"echo", {{"show", 1}}}}));
  const pid_t first = ui->pid();
  ASSERT_TRUE(alive(first));
  // A visible window keeps it, well past the grace.
  std::this_thread::sleep_for(600ms);
  // 600 ms is twice the grace, so an idle timer running despite the window would have ended the
  // process by now.
  EXPECT_EQ(ui->pid(), first);

  ui->send({{"hide", 1}});
  // Hiding the only window lets the grace of 300 ms run out; the 10 s is just the limit for a slow
  // machine.
  ASSERT_TRUE(wait_until([&] { return ui->pid() == 0; }, 10s));
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(ended().empty()) << "an idle end is planned, not a fault";

  ui->send({{"show", 2}});
  ASSERT_TRUE(received({{"echo", {{"show", 2}}}}));
  EXPECT_NE(ui->pid(), first);
  EXPECT_TRUE(alive(ui->pid()));
}

// The process's own environment replaces the agent's value of a name; the rest is inherited,
// and the agent's own environment is left as it was.
TEST_F(UiProcessTest, TheProcessGetsItsOwnEnvironmentOverTheAgents) {
  ::setenv("QT_QPA_PLATFORM", "the-users-own", 1);
  ::setenv("PRINT_AGENT_TEST_INHERITED", "kept", 1);
  UiProcessOptions options{.argv = kFakeUi};
  options.environment = {"QT_QPA_PLATFORM=xcb"};
  auto ui = start(std::move(options));
  ui->send({{"env", "QT_QPA_PLATFORM"}});
  ui->send({{"env", "PRINT_AGENT_TEST_INHERITED"}});
  EXPECT_TRUE(received({{"env", {{"QT_QPA_PLATFORM", "xcb"}}}}));
  EXPECT_TRUE(received({{"env", {{"PRINT_AGENT_TEST_INHERITED", "kept"}}}}));
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "the-users-own");
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("PRINT_AGENT_TEST_INHERITED");
}

TEST_F(UiProcessTest, AKilledProcessIsToldOnceAndTheNextWindowStartsANewOne) {
  auto ui = start({.argv = kFakeUi});
  ui->send({{"show", 1}});
  ASSERT_TRUE(received({{"echo", {{"show", 1}}}}));
  const pid_t first = ui->pid();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !ended().empty(); }, 10s));
  ASSERT_EQ(ended().size(), 1u);
  // It had echoed a message before it was killed, so it counts as having started.
  EXPECT_TRUE(ended()[0].ready);
  EXPECT_EQ(ended()[0].why, "killed by signal 9 (Killed)");
  EXPECT_EQ(ui->pid(), 0);

  ui->send({{"reply", 1}}, false);  // an answer for the dead process goes nowhere
  ui->send({{"show", 2}});
  ASSERT_TRUE(received({{"echo", {{"show", 2}}}}));
  EXPECT_NE(ui->pid(), first);
  // The echo of window 2 has arrived, so a reply passed on to the new process ahead of it would
  // normally be in the list too.
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), json{{"echo", {{"reply", 1}}}}), 0);
}

TEST_F(UiProcessTest, AProcessThatCannotStartIsToldAsNotReady) {
  // One program cannot be executed at all; the other runs but exits before it is ready. Both must
  // be told the same way, with only the reason differing.
  struct Case {
    std::vector<std::string> argv;
    const char* mode;
    std::string why;
  } cases[] = {
      {{"/nonexistent/print-agent-ui"},
       "",
       "/nonexistent/print-agent-ui: No such file or directory"},
      {kFakeUi, "unready", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ::setenv("FAKE_UI_MODE", c.mode, 1);
    {
      // The list outlives each round, and an entry left from the round before would satisfy the
      // wait below. The inner block frees the lock before `ended()` takes it again.
      std::lock_guard lock(mutex);
      ends.clear();
    }
    auto ui = start({.argv = c.argv});
    ui->send({{"show", 1}});
    ASSERT_TRUE(wait_until([&] { return !ended().empty(); }, 10s));
    EXPECT_FALSE(ended()[0].ready);
    EXPECT_EQ(ended()[0].why, c.why);
    EXPECT_EQ(ui->pid(), 0);
    ::unsetenv("FAKE_UI_MODE");
  }
}

TEST_F(UiProcessTest, StopEndsEvenAProcessThatIgnoresItsChannel) {
  ::setenv("FAKE_UI_MODE", "stubborn", 1);
  // The mode is unset again before the first window is sent, so it reaches the process only if the
  // environment is taken when the object is built.
  auto ui = start({.argv = kFakeUi, .stop_grace = 300ms});
  ::unsetenv("FAKE_UI_MODE");
  ui->send({{"show", 1}});
  ASSERT_TRUE(received({{"echo", {{"show", 1}}}}));
  const pid_t pid = ui->pid();
  const auto began = std::chrono::steady_clock::now();
  ui->stop();
  // The grace of 300 ms has to pass first; the rest of the 2 s is margin.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // Checked without waiting: when `stop()` returns, the process is already gone and reaped.
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(ended().empty());
}

}  // namespace
