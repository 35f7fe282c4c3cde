// The job follower's logic, look by look, against a scheduler the test scripts and a clock it
// moves: lease renewal, gaps in the events, a subscription CUPS dropped or never took, a
// scheduler that goes away, jobs CUPS no longer knows. No cupsd, no root.
#include "cups/follower.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "cups/job_watch.hpp"
#include "log_capture.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using cups::JobStatus;
using Calls = std::vector<std::string>;

// CUPS as the follower sees it: the jobs it knows, the events it hands out on the next pulls,
// and failures to give once per request. Every request is written down, in order, as a line.
class ScriptedCups final : public cups::FollowerIpp {
 public:
  struct Failure {
    ipp_status_t status;
    std::string text;
  };

  std::map<int, JobStatus> jobs;            // a job missing here is one CUPS no longer knows
  std::deque<cups::Notifications> pulls;    // the answers to the next pulls; none: no events
  std::map<std::string, Failure> failures;  // by request name, given once
  std::vector<cups::PrinterStatus> printers;

  // Forgets the script and what was asked, as a scheduler just started.
  void restart() {
    std::lock_guard lock(mutex_);
    jobs.clear();
    pulls.clear();
    failures.clear();
    printers.clear();
    calls_.clear();
    subscriptions_ = 6;
    status_ = IPP_STATUS_OK;
  }

  Calls take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

  Result<void> open(std::chrono::milliseconds, std::stop_token) override {
    if (auto failed = call("open")) return fail(failed->text);
    return {};
  }
  void close() override {}
  Result<int> create_subscription(std::chrono::seconds lease, std::chrono::milliseconds) override {
    if (auto failed = call("create " + std::to_string(lease.count()) + "s"))
      return fail(failed->text);
    return ++subscriptions_;
  }
  Result<void> renew_subscription(int subscription, std::chrono::seconds lease,
                                  std::chrono::milliseconds) override {
    if (auto failed = call("renew " + std::to_string(subscription) + " " +
                           std::to_string(lease.count()) + "s"))
      return fail(failed->text);
    return {};
  }
  Result<void> cancel_subscription(int subscription, std::chrono::milliseconds) override {
    if (auto failed = call("cancel " + std::to_string(subscription))) return fail(failed->text);
    return {};
  }
  Result<cups::Notifications> notifications(int subscription, int sequence,
                                            std::chrono::milliseconds) override {
    if (auto failed =
            call("pull " + std::to_string(subscription) + " from " + std::to_string(sequence)))
      return fail(failed->text);
    std::lock_guard lock(mutex_);
    if (pulls.empty()) return cups::Notifications{};
    auto next = std::move(pulls.front());
    pulls.pop_front();
    return next;
  }
  Result<std::optional<JobStatus>> job_status(int job_id, std::chrono::milliseconds) override {
    if (auto failed = call("job " + std::to_string(job_id))) return fail(failed->text);
    std::lock_guard lock(mutex_);
    if (auto it = jobs.find(job_id); it != jobs.end()) return it->second;
    return std::nullopt;
  }
  Result<std::vector<cups::PrinterStatus>> printer_statuses(std::chrono::milliseconds) override {
    if (auto failed = call("printers")) return fail(failed->text);
    return printers;
  }
  ipp_status_t status() const override { return status_; }

 private:
  // Writes the request down; its failure, if one was scripted.
  std::optional<Failure> call(const std::string& line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    const std::string name = line.substr(0, line.find(' '));
    auto it = failures.find(name);
    if (it == failures.end()) {
      status_ = IPP_STATUS_OK;
      return std::nullopt;
    }
    Failure failed = it->second;
    failures.erase(it);
    status_ = failed.status;
    return failed;
  }

  std::mutex mutex_;
  Calls calls_;
  int subscriptions_ = 6;  // the first is 7
  ipp_status_t status_ = IPP_STATUS_OK;
};

// One event per (job, state), numbered from `first`.
cups::Notifications events(int first, std::vector<std::pair<int, JobStatus>> jobs) {
  cups::Notifications told{.events = {}, .first_sequence = first, .last_sequence = first - 1};
  for (auto& [id, status] : jobs) {
    told.events.push_back({++told.last_sequence, id, std::move(status)});
  }
  if (told.events.empty()) told.first_sequence = told.last_sequence = 0;
  return told;
}

const JobStatus kProcessing{"processing", "", ""};
const JobStatus kPending{"pending", "", ""};

class FollowerLogic : public ::testing::Test {
 protected:
  cups::JobWatch& watch() {
    if (!watch_) {
      watch_ = std::make_unique<cups::JobWatch>(
          *history_, options_, cups_, [this] { return now_; }, stop_.get_token());
    }
    return *watch_;
  }

  // Each case of a table from nothing: no watch, no history, a scheduler just started.
  void fresh() {
    watch_.reset();
    cups_.restart();
    history_ = std::make_unique<cups::JobHistory>();
    ends_.clear();
    now_ = {};
  }

  // Hands the job over as the worker does: in the history, sent, with its CUPS id.
  std::uint64_t follow(int cups_id, const std::string& printer = "Labels") {
    cups::JobRecord record{.printer = printer};
    const auto id = history_->add(record);
    auto sent = history_->update(id, [&](cups::JobRecord& r) {
      r.state = "sent";
      r.cups_job_id = cups_id;
    });
    watch().add(*sent);
    return id;
  }

  cups::JobRecord record(std::uint64_t id) const {
    for (const auto& job : history_->list()) {
      if (job.id == id) return job;
    }
    ADD_FAILURE() << "job " << id << " is not in the history";
    return {};
  }

  // Started with a subscription and two jobs processing, both asked about once.
  void start_with_two_jobs() {
    cups_.jobs = {{5, kProcessing}, {6, kProcessing}};
    watch().prepare();
    follow(5);
    follow(6);
    watch().look();
    ASSERT_EQ(cups_.take_calls(),
              (Calls{"open", "create 60s", "open", "pull 7 from 1", "job 5", "job 6"}));
  }

  cups::FollowerOptions options_{
      .lease = 60s, .on_end = [this](const cups::JobRecord& job) { ends_.push_back(job); }};
  ScriptedCups cups_;
  std::unique_ptr<cups::JobHistory> history_ = std::make_unique<cups::JobHistory>();
  std::chrono::steady_clock::time_point now_{};
  std::vector<cups::JobRecord> ends_;
  std::stop_source stop_;
  std::unique_ptr<cups::JobWatch> watch_;
};

// An end event's generic words give way to the job's own (the backend's) while CUPS keeps it.
TEST_F(FollowerLogic, AJobEndsByItsEventInItsOwnWordsAndIsToldOnce) {
  start_with_two_jobs();
  cups_.jobs[5] = {"aborted", "job-aborted-by-system", "the printer reports a paper jam"};
  cups_.pulls.push_back(
      events(1, {{5, {"aborted", "job-aborted-by-system", "Job aborted due to backend errors"}},
                 {6, {"processing", "", "Job #6 started."}}}));
  watch().look();
  EXPECT_EQ(cups_.take_calls(), (Calls{"pull 7 from 1", "job 5"}));
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(ends_[0].state, "aborted");
  EXPECT_EQ(ends_[0].reason, "job-aborted-by-system");
  EXPECT_EQ(ends_[0].message, "the printer reports a paper jam");
  EXPECT_TRUE(ends_[0].ended_at);
  EXPECT_EQ(ends_[0], record(ends_[0].id));
  EXPECT_EQ(record(ends_[0].id + 1).message, "");  // "Job #6 started." is nothing for a person

  // The next pull starts after the last event read; the ended job is no longer asked about.
  watch().look();
  EXPECT_EQ(cups_.take_calls(), (Calls{"pull 7 from 3"}));
  EXPECT_EQ(ends_.size(), 1u);
}

// Renewed at half the lease while jobs are followed and while idle; a renewal CUPS refuses
// means the subscription lapsed: the jobs are asked about and a new one is taken.
TEST_F(FollowerLogic, RenewsTheLeaseAtHalfTimeAndResubscribesWhenItLapsed) {
  start_with_two_jobs();
  now_ += 29s;
  watch().look();
  EXPECT_EQ(cups_.take_calls(), (Calls{"pull 7 from 1"}));
  now_ += 1s;
  watch().look();
  EXPECT_EQ(cups_.take_calls(), (Calls{"renew 7 60s", "pull 7 from 1"}));

  // Idle: the thread wakes at the renewal's time and renews on a connection of its own.
  watch().rest();
  EXPECT_EQ(watch().renewal(), now_ + 30s);
  now_ += 30s;
  watch().keep_alive();
  EXPECT_EQ(cups_.take_calls(), (Calls{"open", "renew 7 60s"}));
  EXPECT_EQ(watch().renewal(), now_ + 30s);

  now_ += 30s;
  cups_.failures["renew"] = {IPP_STATUS_ERROR_NOT_FOUND, "Subscription #7 does not exist."};
  watch().look();
  EXPECT_EQ(cups_.take_calls(), (Calls{"open", "renew 7 60s", "job 5", "job 6"}));
  watch().look();
  EXPECT_EQ(cups_.take_calls(), (Calls{"create 60s", "pull 8 from 1", "job 5", "job 6"}));
  EXPECT_EQ(watch().renewal(), now_ + 30s);
}

// CUPS keeps a limited number of events: a gap in their numbers means some were dropped, and
// every job is asked about directly.
TEST_F(FollowerLogic, AGapInTheEventsAsksAboutEveryJob) {
  struct Case {
    const char* name;
    int first;
    Calls calls;
  };
  for (const auto& c : {Case{"no gap", 1, {"pull 7 from 1"}},
                        Case{"gap", 4, {"pull 7 from 1", "job 5", "job 6"}}}) {
    SCOPED_TRACE(c.name);
    fresh();
    start_with_two_jobs();
    cups_.pulls.push_back(events(c.first, {{5, {"processing", "", "Job #5 still printing."}}}));
    watch().look();
    EXPECT_EQ(cups_.take_calls(), c.calls);
    watch().look();
    EXPECT_EQ(cups_.take_calls(), (Calls{"pull 7 from " + std::to_string(c.first + 1)}));
  }
}

// A subscription CUPS dropped is taken again, every job asked about meanwhile; a scheduler that
// goes away is said once, and its return too, and the jobs are asked about once it is back.
TEST_F(FollowerLogic, ADroppedSubscriptionIsTakenAgainAndALostSchedulerFoundAgain) {
  struct Case {
    const char* name;
    const char* fails;
    ScriptedCups::Failure failure;
    Calls look;  // the look that fails
    Calls next;  // the look after it
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"dropped",
       "pull",
       {IPP_STATUS_ERROR_NOT_FOUND, "Subscription #7 does not exist."},
       {"pull 7 from 1", "job 5", "job 6"},
       {"create 60s", "pull 8 from 1", "job 5", "job 6"},
       {}},
      {"lost",
       "pull",
       {IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, "Connection reset by peer"},
       {"pull 7 from 1"},
       {"open", "pull 7 from 1", "job 5", "job 6"},
       {"WARN Lost the CUPS scheduler while following jobs: Connection reset by peer",
        "INFO Following print jobs again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("cups");
    fresh();
    start_with_two_jobs();
    cups_.failures[c.fails] = c.failure;
    watch().look();
    EXPECT_EQ(cups_.take_calls(), c.look);
    watch().look();
    EXPECT_EQ(cups_.take_calls(), c.next);
    EXPECT_EQ(log.lines(), c.log);
  }
}

// A scheduler that takes no subscription is asked about each job on every look, and never asked
// for a subscription again.
TEST_F(FollowerLogic, ASchedulerThatTakesNoSubscriptionIsAskedAboutEachJob) {
  LogCapture log("cups");
  cups_.jobs = {{5, kProcessing}};
  cups_.failures["create"] = {IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED, "Not supported"};
  watch().prepare();
  follow(5);
  watch().look();
  watch().look();
  EXPECT_EQ(cups_.take_calls(), (Calls{"open", "create 60s", "open", "job 5", "job 5"}));
  EXPECT_EQ(watch().renewal(), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO CUPS takes no subscription (Not "
                                                   "supported); asking about each job instead"}));
}

// A scheduler not there at all: said once however many looks fail, and the jobs are asked
// about once it is back.
TEST_F(FollowerLogic, ASchedulerThatIsNotThereIsSaidOnce) {
  LogCapture log("cups");
  options_.subscribe = false;
  cups_.jobs = {{5, kProcessing}};
  follow(5);
  for (int i = 0; i < 2; ++i) {
    cups_.failures["open"] = {IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
                              "Can't reach the CUPS scheduler at /run/cups/cups.sock: No such "
                              "file or directory (os error 2)"};
    watch().look();
  }
  watch().look();
  EXPECT_EQ(cups_.take_calls(), (Calls{"open", "open", "open", "job 5"}));
  EXPECT_EQ(record(1).state, "processing");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARN Can't follow print jobs for now: Can't reach the CUPS "
                                      "scheduler at /run/cups/cups.sock: No such file or "
                                      "directory (os error 2)",
                                      "INFO Following print jobs again"}));
}

// A job CUPS no longer knows: its end may still be among the events; otherwise it ends
// "unknown". Polling has no events to look in.
TEST_F(FollowerLogic, AJobCupsNoLongerKnowsEndsByItsEventOrUnknown) {
  struct Case {
    const char* name;
    bool subscribe;
    std::optional<cups::Notifications> pull;
    Calls calls;
    JobStatus end;
  };
  const Case cases[] = {
      {"its end among the events",
       true,
       events(1, {{5, {"completed", "job-completed-successfully", "Job completed."}}}),
       {"open", "pull 7 from 1", "job 5", "pull 7 from 1", "job 5"},
       {"completed", "job-completed-successfully", "Job completed."}},
      {"no end among the events",
       true,
       std::nullopt,
       {"open", "pull 7 from 1", "job 5", "pull 7 from 1"},
       {"unknown", "", "CUPS no longer knows this job"}},
      {"polling",
       false,
       std::nullopt,
       {"open", "job 5"},
       {"unknown", "", "CUPS no longer knows this job"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    options_.subscribe = c.subscribe;
    watch().prepare();
    (void)cups_.take_calls();
    const auto id = follow(5);
    cups_.pulls.push_back({});  // the look's own pull comes before the question
    if (c.pull) cups_.pulls.push_back(*c.pull);
    watch().look();
    cups_.pulls.clear();
    EXPECT_EQ(cups_.take_calls(), c.calls);
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_EQ((JobStatus{ends_[0].state, ends_[0].reason, ends_[0].message}), c.end);
    EXPECT_EQ(record(id), ends_[0]);
    EXPECT_TRUE(watch().idle());
  }
}

// lp returns only after CUPS made the job, so a quick one may end before the worker hands it
// over: its end, read among the events meanwhile, is kept for it, in the job's own words while
// CUPS still knows it.
TEST_F(FollowerLogic, AnEndReadBeforeTheHandOverIsKept) {
  struct Case {
    const char* name;
    std::optional<JobStatus> kept;  // what CUPS still says of the job
    std::string message;
  };
  for (const auto& c :
       {Case{"still known", JobStatus{"aborted", "", "the printer reports a paper jam"},
             "the printer reports a paper jam"},
        Case{"forgotten", std::nullopt, "Job aborted due to backend errors"}}) {
    SCOPED_TRACE(c.name);
    fresh();
    start_with_two_jobs();
    cups_.pulls.push_back(events(1, {{9, {"aborted", "", "Job aborted due to backend errors"}}}));
    watch().look();
    EXPECT_EQ(cups_.take_calls(), (Calls{"pull 7 from 1"}));
    if (c.kept) cups_.jobs[9] = *c.kept;
    follow(9, "Jammed");
    watch().look();
    EXPECT_EQ(cups_.take_calls(), (Calls{"pull 7 from 2", "job 9"}));
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_EQ(ends_[0].printer, "Jammed");
    EXPECT_EQ(ends_[0].state, "aborted");
    EXPECT_EQ(ends_[0].message, c.message);
  }
}

// A job waiting in a stopped queue says why: the queue's own state, read once per look.
TEST_F(FollowerLogic, AJobWaitingInAStoppedQueueSaysWhy) {
  cups_.jobs = {{5, kPending}, {6, kPending}};
  cups_.printers = {{"Labels", "stopped", true, {"paused"}, "Cover open"}};
  watch().prepare();
  const auto first = follow(5);
  const auto second = follow(6, "Office");
  watch().look();
  EXPECT_EQ(cups_.take_calls(),
            (Calls{"open", "create 60s", "open", "pull 7 from 1", "job 5", "printers", "job 6"}));
  EXPECT_EQ(record(first).reason, "printer-stopped");
  EXPECT_EQ(record(first).message, "Cover open");
  EXPECT_EQ(record(second).reason, "");
  // Pending jobs are asked about on every look: no event tells when a queue starts again.
  watch().look();
  EXPECT_EQ(cups_.take_calls(), (Calls{"pull 7 from 1", "job 5", "printers", "job 6"}));
}

// The follower's thread with the scripted scheduler: a job handed over is followed to its end,
// and the stop gives the subscription back on a connection of its own.
TEST(JobFollower, FollowsOnItsThreadAndGivesTheSubscriptionBack) {
  auto scripted = std::make_unique<ScriptedCups>();
  ScriptedCups& cups = *scripted;
  cups.jobs = {{5, {"completed", "job-completed-successfully", ""}}};
  auto history = std::make_shared<cups::JobHistory>();
  std::mutex mutex;
  std::vector<cups::JobRecord> ends;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  cups::JobFollower follower(history,
                             {.interval = 5ms,
                              .on_end =
                                  [&](const cups::JobRecord& job) {
                                    std::lock_guard lock(mutex);
                                    ends.push_back(job);
                                  }},
                             std::move(scripted), [start] { return start; });
  follower.start();
  cups::JobRecord record{.printer = "Labels", .cups_job_id = 5};
  record.id = history->add(record);
  follower.follow(record);
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return !ends.empty();
      },
      10s));
  follower.stop();
  EXPECT_EQ(history->list()[0].state, "completed");
  EXPECT_EQ(cups.take_calls(),
            (Calls{"open", "create 3600s", "open", "pull 7 from 1", "job 5", "open", "cancel 7"}));
}

}  // namespace
