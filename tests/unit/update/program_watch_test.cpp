// The watch for a replaced program: when it restarts, when it waits, when it refuses.
#include "update/program_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using update::Activity;
using update::ProgramFile;

TEST(ProgramWatch, QuietOnlyWithNothingInHand) {
  struct Case {
    Activity activity;
    bool quiet;
  };
  // Each field is set alone first, then all three together, so a check that overlooked one of them
  // would fail its own row. Fields left out of an initializer take their default, and the empty
  // one stands for nothing in hand.
  const Case cases[] = {
      {{}, true},
      {{.unfinished_jobs = 1}, false},
      {{.window_open = true}, false},
      {{.pairing_waiting = true}, false},
      {{.unfinished_jobs = 3, .window_open = true, .pairing_waiting = true}, false},
  };
  for (const auto& c : cases) {
    // A failing row prints its three fields run together: the last one shows as 311, for 3 jobs
    // and two trues.
    EXPECT_EQ(update::is_quiet(c.activity), c.quiet)
        << c.activity.unfinished_jobs << c.activity.window_open << c.activity.pairing_waiting;
  }
}

TEST(ProgramWatch, VersionIsTheLastWordOfTheFirstLine) {
  // The second row has a carriage return before the newline and a further line after it; neither
  // may end up in the version. The third has neither a program name nor a newline.
  const std::pair<std::string, std::string> good[] = {
      {"print-agent 0.1.3\n", "0.1.3"},
      {"print-agent 0.2.0~rc1\r\nmore\n", "0.2.0~rc1"},
      {"1.0", "1.0"},
  };
  for (const auto& [output, version] : good) EXPECT_EQ(update::parse_version(output), version);
  // An empty first line, a last word that does not begin with a digit, and one that does but
  // carries a semicolon are all refused.
  for (std::string_view output : {"", "\n", "print-agent\n", "print-agent v1\n", "x 1.0;rm\n"})
    EXPECT_FALSE(update::parse_version(output)) << output;
  EXPECT_EQ(update::parse_version("usage: print-agent").error().message,
            "it printed no version: \"usage: print-agent\"");
}

// A real program's version, and the refusals of a file that is not one.
TEST(ProgramWatch, ProgramVersionRunsTheProgram) {
  TempDir dir;
  // The script echoes only when its first argument is --version, so the expected result also
  // proves that the argument was passed.
  write_file(dir / "agent", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'print-agent 9.1.0'\n");
  fs::permissions(dir / "agent", fs::perms::owner_all);
  EXPECT_EQ(update::program_version(dir / "agent"), "9.1.0");

  // No execute permission is set here, so the start itself is refused, with EACCES (13).
  write_file(dir / "plain", "not a program");
  EXPECT_EQ(update::program_version(dir / "plain").error().message,
            "Permission denied (os error 13)");
  // This one does start, but its non-zero exit gives a different message from a file that cannot
  // be run.
  write_file(dir / "fails", "#!/bin/sh\nexit 3\n");
  fs::permissions(dir / "fails", fs::perms::owner_all);
  EXPECT_EQ(update::program_version(dir / "fails").error().message, "its --version failed");
  EXPECT_EQ(update::program_version(dir / "missing").error().message,
            "No such file or directory (os error 2)");

  // identify: a replacement is another file, a rewrite a later time.
  auto first = update::identify(dir / "agent");
  // An assertion rather than an expectation, because the lines below dereference the result.
  ASSERT_TRUE(first);
  EXPECT_EQ(*update::identify(dir / "agent"), *first);
  // Old and new exist side by side until the rename, so they cannot share an inode number, as they
  // might if the old file were deleted first.
  write_file(dir / "next", "#!/bin/sh\n");
  fs::rename(dir / "next", dir / "agent");
  EXPECT_NE(*update::identify(dir / "agent"), *first);
}

// The watch on a thread of its own, against a fake file system, fake versions and activity.
class Watch {
 public:
  // Both paths begin with the same identity: the installed program is the one running. replace()
  // changes only the first, so the second goes on describing the old file.
  Watch() {
    files_["/usr/bin/print-agent"] = ProgramFile{1, 100, 5};
    files_["/proc/self/exe"] = ProgramFile{1, 100, 5};
  }
  // The stop must be requested before the join, or a watch still looping would block it. The join
  // must end before the members go, as the callbacks use them through this. A watch that was never
  // started has nothing to join.
  ~Watch() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    update::WatchOptions options{
        .program = "/usr/bin/print-agent",
        .version = "0.1.3",
        .interval = 1ms,
        .quiet_interval = 1ms,
        .activity =
            [this] {
              std::lock_guard lock(mutex_);
              return activity_;
            },
        .restart =
            [this](const update::Restart& restart) {
              std::lock_guard lock(mutex_);
              restarts_.push_back(restart);
            },
        .identify = [this](const fs::path& path) -> Result<ProgramFile> {
          // Counts a call for either path, found or not, so looks are calls to identify and not
          // rounds of the watch.
          ++looks_;
          std::lock_guard lock(mutex_);
          if (auto found = files_.find(path); found != files_.end()) return found->second;
          return std::unexpected(Error("No such file or directory (os error 2)"));
        },
        .version_of = [this](const fs::path&, const std::stop_token&) -> Result<std::string> {
          std::lock_guard lock(mutex_);
          return version_;
        }};
    // The options are copied into the thread's lambda because the local ones end with start().
    thread_ = std::thread([this, options] { update::watch_program(options, stop_.get_token()); });
  }
  // The package manager puts a new file in place (or takes it away).
  void replace(std::optional<ProgramFile> file, Result<std::string> version = "0.2.0") {
    // File and version change under one lock, so a watch that has seen the new file cannot then be
    // given the previous version.
    std::lock_guard lock(mutex_);
    if (file)
      files_["/usr/bin/print-agent"] = *file;
    else
      files_.erase("/usr/bin/print-agent");
    version_ = std::move(version);
  }
  void set_activity(Activity activity) {
    std::lock_guard lock(mutex_);
    activity_ = activity;
  }
  // Lets the watch look a good many more times.
  void let_it_look(int times = 50) {
    // Counted from the present value: at 120 looks, it waits for 170. A timeout fails the test but
    // returns only from this helper.
    const int until = looks_ + times;
    ASSERT_TRUE(wait_until([&] { return looks_ >= until; }, 5s));
  }
  std::vector<update::Restart> restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  // It looks every millisecond while it runs.
  bool ended() {
    // Fifty milliseconds without one look, at intervals of 1 ms, is taken to mean that
    // watch_program has returned.
    const int before = looks_;
    std::this_thread::sleep_for(50ms);
    return looks_ == before;
  }

 private:
  std::mutex mutex_;
  std::map<fs::path, ProgramFile> files_;
  Result<std::string> version_ = "0.2.0";
  Activity activity_;
  std::vector<update::Restart> restarts_;
  // Atomic because the test's thread reads it without the mutex.
  std::atomic<int> looks_ = 0;
  std::stop_source stop_;
  std::thread thread_;
};

TEST(ProgramWatch, AnUnchangedProgramIsLeftAlone) {
  LogCapture log("update");
  Watch watch;
  watch.start();
  watch.let_it_look();
  EXPECT_TRUE(watch.restarts().empty());
  EXPECT_TRUE(log.lines().empty());
}

// Each thing in hand holds the restart back; once nothing is, the restart comes, once.
TEST(ProgramWatch, RestartsAtTheFirstQuietMoment) {
  for (const Activity busy : {Activity{.unfinished_jobs = 1}, Activity{.window_open = true},
                              Activity{.pairing_waiting = true}}) {
    // Declared before the watch, so it is destroyed after the watch's thread has been joined.
    LogCapture log("update");
    Watch watch;
    // Set before the start, so that no look can find a quiet moment too early.
    watch.set_activity(busy);
    watch.start();
    watch.replace(ProgramFile{1, 200, 9});
    watch.let_it_look();
    EXPECT_TRUE(watch.restarts().empty());

    watch.set_activity({});
    ASSERT_TRUE(wait_until([&] { return !watch.restarts().empty(); }, 5s));
    EXPECT_TRUE(watch.ended());
    ASSERT_EQ(watch.restarts().size(), 1u);
    EXPECT_EQ(watch.restarts()[0].program, "/usr/bin/print-agent");
    EXPECT_EQ(watch.restarts()[0].old_version, "0.1.3");
    EXPECT_EQ(watch.restarts()[0].new_version, "0.2.0");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "INFO Updates: Print Agent 0.1.3 was replaced by 0.2.0; restarting into it"});
  }
}

// Replaced again before the quiet moment: the version is learnt afresh.
TEST(ProgramWatch, TheLatestReplacementIsTheOneRestartedInto) {
  Watch watch;
  watch.set_activity({.unfinished_jobs = 1});
  watch.start();
  watch.replace(ProgramFile{1, 200, 9}, "0.2.0");
  // Gives the watch time to notice the first replacement; without it, only the second might ever
  // be seen.
  watch.let_it_look();
  watch.replace(ProgramFile{1, 300, 12}, "0.2.1");
  watch.let_it_look();
  watch.set_activity({});
  ASSERT_TRUE(wait_until([&] { return !watch.restarts().empty(); }, 5s));
  EXPECT_EQ(watch.restarts()[0].new_version, "0.2.1");
}

// Missing, or no version to be had: one WARN line each, the agent goes on, and a later good
// replacement is restarted into.
TEST(ProgramWatch, AReplacementThatCannotRunIsOneWarning) {
  LogCapture log("update");
  Watch watch;
  watch.start();
  // Activity stays at its quiet default throughout, so what holds the restart back is the failure
  // alone.
  watch.replace(std::nullopt);
  watch.let_it_look();
  watch.replace(ProgramFile{1, 200, 9}, std::unexpected(Error("Permission denied (os error 13)")));
  watch.let_it_look();
  EXPECT_TRUE(watch.restarts().empty());
  // Each state lasted for at least 50 looks, so exactly two lines means a warning per replacement,
  // not per look. The outer parentheses keep the commas in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN Updates: cannot restart into the new /usr/bin/print-agent (No such file or "
                "directory (os error 2)); this agent (0.1.3) goes on",
                "WARN Updates: cannot restart into the new /usr/bin/print-agent (Permission "
                "denied (os error 13)); this agent (0.1.3) goes on",
            }));

  // A new identity as well as a good version: the earlier failures must not have ended the watch.
  watch.replace(ProgramFile{1, 300, 12}, "0.2.1");
  ASSERT_TRUE(wait_until([&] { return !watch.restarts().empty(); }, 5s));
  EXPECT_EQ(watch.restarts()[0].new_version, "0.2.1");
}

}  // namespace
