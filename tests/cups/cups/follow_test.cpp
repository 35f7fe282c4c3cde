// Jobs followed to their end in a private cupsd: by a subscription's events or by asking, with
// CUPS keeping ended jobs (as on a desktop) or forgetting them at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "cups/connection.hpp"
#include "cups/follower.hpp"
#include "cups/job_status.hpp"
#include "cups/request_id.hpp"
#include "cupsd_suite.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void run(const std::vector<std::string>& argv) {
  auto ran = base::run_process(argv);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(ran->success()) << argv[0] << ": " << ran->err;
}

// How many subscriptions the scheduler holds, whoever made them.
int count_subscriptions() {
  auto connection = cups::Connection::open(5s);
  EXPECT_TRUE(connection);
  if (!connection) return -1;
  cups::Ipp request = cups::new_request(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-subscriptions", 0);
  auto answer = connection->request(std::move(request), 5s);
  if (!answer) return 0;  // "not found" when there are none
  int count = 0;
  for (auto* a = ippFirstAttribute(answer->get()); a; a = ippNextAttribute(answer->get())) {
    if (ippGetName(a) && std::string_view(ippGetName(a)) == "notify-subscription-id") ++count;
  }
  return count;
}

struct Mode {
  const char* name;
  bool subscribe;
  bool keep_history;
};
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class FollowThrough : public CupsdSuite<FollowThrough, ::testing::TestWithParam<Mode>> {
 protected:
  void SetUp() override {
    CupsdSuite::SetUp();
    if (IsSkipped()) return;
    auto& cups = own_cupsd({.keep_job_history = GetParam().keep_history});
    for (const char* queue : {"Labels", "Waiting", "ToCancel"}) cups.add_queue(queue);
    cups.add_failing_queue("Jammed");
    write_file(dir_ / "label.zpl", "^XA^FDfollow me^FS^XZ");
    follower_ = std::make_unique<cups::JobFollower>(
        history_, cups::FollowerOptions{.interval = 50ms,
                                        .subscribe = GetParam().subscribe,
                                        .on_end = [this](const cups::JobRecord& job) {
                                          std::lock_guard lock(mutex_);
                                          ends_.push_back(job);
                                        }});
    follower_->start();
    // In the agent the follower starts long before the first job; here, wait for its subscription.
    if (GetParam().subscribe) (void)wait_until([] { return count_subscriptions() > 0; }, 10s);
  }

  // Prints through lp as the worker does, and hands the job over as the worker will.
  uint64_t print(const std::string& queue) {
    auto ran = base::run_process({"lp", "-d", queue, "-o", "raw", (dir_ / "label.zpl").string()});
    EXPECT_TRUE(ran && ran->success());
    auto id = cups::parse_request_id(ran ? ran->out : "", queue);
    EXPECT_TRUE(id) << (ran ? ran->out : "");
    return hand_over(queue, id.value_or(0));
  }

  uint64_t hand_over(const std::string& queue, int cups_job_id) {
    cups::JobRecord record;
    record.source = "local";
    record.printer = queue;
    record.client_ref = queue;
    const uint64_t id = history_->add(record);
    auto sent = history_->update(id, [&](cups::JobRecord& r) {
      r.state = "sent";
      r.sent_at = std::chrono::system_clock::now();
      r.cups_job_id = cups_job_id;
    });
    follower_->follow(*sent);
    return id;
  }

  cups::JobRecord record(uint64_t id) const {
    for (const auto& job : history_->list()) {
      if (job.id == id) return job;
    }
    ADD_FAILURE() << "job " << id << " is not in the history";
    return {};
  }

  // Waits (bounded) until the record reaches the state; returns it as it then is.
  cups::JobRecord wait_for(uint64_t id, const std::string& state) const {
    cups::JobRecord job;
    (void)wait_until(
        [&] {
          job = record(id);
          return job.state == state;
        },
        20s);
    EXPECT_EQ(job.state, state) << job.printer << ": " << job.reason << " / " << job.message;
    return job;
  }

  // The backend's own words while CUPS keeps the job; its summary once it has forgotten it.
  void expect_jam_told(const cups::JobRecord& aborted) const {
    if (GetParam().keep_history) {
      EXPECT_EQ(aborted.message, "the printer reports a paper jam");
    } else {
      EXPECT_TRUE(aborted.message == "the printer reports a paper jam" ||
                  aborted.message.starts_with("Job aborted due to backend errors"))
          << aborted.message;
    }
  }

  // The follower's thread tells ends_ until it is stopped: stop it before the members go.
  void TearDown() override {
    if (follower_) follower_->stop();
    CupsdSuite::TearDown();
  }

  TempDir dir_;
  std::shared_ptr<cups::JobHistory> history_ = std::make_shared<cups::JobHistory>();
  std::unique_ptr<cups::JobFollower> follower_;
  std::mutex mutex_;
  std::vector<cups::JobRecord> ends_;
};

TEST_P(FollowThrough, EachJobReachesItsEnd) {
  run({"cupsdisable", "-r", "Out of labels", "Waiting"});
  run({"cupsdisable", "ToCancel"});

  const uint64_t done = print("Labels");
  const uint64_t jammed = print("Jammed");
  const uint64_t waiting = print("Waiting");
  const uint64_t to_cancel = print("ToCancel");
  const uint64_t forgotten = hand_over("Labels", 99999);  // never existed

  // A job in a stopped queue stays pending and says why.
  const auto pending = wait_for(waiting, "pending");
  EXPECT_EQ(pending.reason, "printer-stopped");
  EXPECT_EQ(pending.message, "Out of labels");
  EXPECT_FALSE(pending.ended_at);
  wait_for(to_cancel, "pending");

  run({"cancel", "ToCancel-" + std::to_string(*record(to_cancel).cups_job_id)});
  const auto canceled = wait_for(to_cancel, "canceled");
  run({"cupsenable", "Waiting"});
  const auto completed_late = wait_for(waiting, "completed");

  const auto completed = wait_for(done, "completed");
  const auto aborted = wait_for(jammed, "aborted");
  const auto unknown = wait_for(forgotten, "unknown");

  EXPECT_EQ(unknown.message, "CUPS no longer knows this job");
  expect_jam_told(aborted);
  for (const auto& job : {completed, aborted, canceled, completed_late, unknown}) {
    ASSERT_TRUE(job.ended_at) << job.printer;
    EXPECT_GE(*job.ended_at, *job.sent_at) << job.printer;
  }
  EXPECT_EQ(completed_late.reason.find("printer-stopped"), std::string::npos);

  // Every end told once, with the record as the history holds it (told just after it is kept).
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        return ends_.size() >= 5;
      },
      10s));
  std::lock_guard lock(mutex_);
  std::map<uint64_t, int> told;
  for (const auto& job : ends_) {
    ++told[job.id];
    EXPECT_EQ(job, record(job.id));
  }
  EXPECT_EQ(told, (std::map<uint64_t, int>{
                      {done, 1}, {jammed, 1}, {waiting, 1}, {to_cancel, 1}, {forgotten, 1}}));
}

// A job that ends in CUPS before it is handed over (its end event already read while other jobs
// were followed) still gives the backend's own words while CUPS keeps it.
TEST_P(FollowThrough, AJobThatEndedBeforeItsHandOverSaysWhy) {
  run({"cupsdisable", "Waiting"});
  wait_for(print("Waiting"), "pending");  // keeps the follower looking meanwhile
  auto ran = base::run_process({"lp", "-d", "Jammed", "-o", "raw", (dir_ / "label.zpl").string()});
  ASSERT_TRUE(ran && ran->success());
  const auto cups_job_id = cups::parse_request_id(ran->out, "Jammed");
  ASSERT_TRUE(cups_job_id) << ran->out;
  const bool ended = wait_until(
      [&] {
        auto connection = cups::Connection::open(5s);
        EXPECT_TRUE(connection) << connection.error().message;
        if (!connection) return false;
        auto status = cups::job_status(*connection, *cups_job_id, 5s);
        EXPECT_TRUE(status) << status.error().message;
        return status && (!*status || cups::is_end_state((*status)->state));
      },
      20s);
  ASSERT_TRUE(ended) << "CUPS never ended the jammed job";
  // A few of the follower's looks, for it to read the end among the events. Nothing outside it
  // tells when it has; the unit tests follow that case step by step.
  std::this_thread::sleep_for(300ms);

  const auto aborted = wait_for(hand_over("Jammed", *cups_job_id), "aborted");
  expect_jam_told(aborted);
}

INSTANTIATE_TEST_SUITE_P(Modes, FollowThrough,
                         ::testing::Values(Mode{"Subscription", true, true},
                                           Mode{"Polling", false, true},
                                           Mode{"SubscriptionJobsForgotten", true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// A scheduler that takes the connection and never answers: stop must not wait for it.
TEST(Follower, StopsPromptlyWhileCupsHangs) {
  TempDir dir;
  const std::string path = (dir / "hung.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  const char* old = std::getenv("CUPS_SERVER");
  const std::string saved = old ? old : "";
  ::setenv("CUPS_SERVER", path.c_str(), 1);
  auto history = std::make_shared<cups::JobHistory>();
  {
    cups::JobFollower follower(history, {.interval = 50ms, .request_limit = 30s});
    follower.start();
    cups::JobRecord record;
    record.cups_job_id = 1;
    record.id = history->add(record);
    follower.follow(record);
    // Inside its first request once that has reached the scheduler, which never answers.
    pollfd arrived{.fd = listener, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&arrived, 1, 10'000), 1) << "the follower never connected";
    const int taken = (arrived.revents & POLLIN) ? ::accept(listener, nullptr, nullptr) : -1;
    pollfd asked{.fd = taken, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&asked, 1, 10'000), 1) << "no request arrived";
    const auto start = Clock::now();
    follower.stop();
    // libcups waits its first second for an answer in one piece; the agent's stop has two.
    EXPECT_LT(Clock::now() - start, 2s);
    if (taken >= 0) ::close(taken);
  }
  old ? ::setenv("CUPS_SERVER", saved.c_str(), 1) : ::unsetenv("CUPS_SERVER");
  ::close(listener);
  EXPECT_EQ(history->list()[0].state, "queued");
}

// The subscription goes back to CUPS with the follower, so none pile up in the scheduler.
TEST(Follower, GivesItsSubscriptionBack) {
  if (!PrivateCupsd::available()) GTEST_SKIP() << "a private cupsd needs root and the cups package";
  PrivateCupsd cups;
  cups.add_queue("Labels");
  auto history = std::make_shared<cups::JobHistory>();
  {
    cups::JobFollower follower(history, {.interval = 50ms});
    follower.start();
    cups::JobRecord record;
    record.cups_job_id = 12345;
    record.id = history->add(record);
    follower.follow(record);
    EXPECT_TRUE(wait_until([&] { return history->list()[0].state == "unknown"; }, 10s));
    EXPECT_EQ(count_subscriptions(), 1);
  }
  EXPECT_EQ(count_subscriptions(), 0);
}

}  // namespace
