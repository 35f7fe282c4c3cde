// Follows each job that lp handed to CUPS to its end, on a thread of its own, so that the queue
// never waits for a printer. Where CUPS allows it, one subscription to every job's state changes
// with pull delivery tells what happened; where it doesn't, each job is asked about in turn.
// Either way a job is asked about directly when it is first followed and after any gap in the
// events, and a job CUPS no longer knows ends "unknown". Every state reached is written to the
// job history.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "cups/follower_ipp.hpp"
#include "cups/job_history.hpp"

namespace cups {

// The time the follower's waits and the subscription's lease are measured in.
using FollowerClock = std::function<std::chrono::steady_clock::time_point()>;

struct FollowerOptions {
  // Between two looks at CUPS while jobs are followed; nothing is asked while none is.
  std::chrono::milliseconds interval = std::chrono::seconds(1);
  // One connection attempt or one IPP exchange.
  std::chrono::milliseconds request_limit = std::chrono::seconds(5);
  // False: ask about each job in turn even where CUPS would take a subscription.
  bool subscribe = true;
  // The subscription's lease; renewed while jobs are followed, left to lapse when idle.
  std::chrono::seconds lease = std::chrono::hours(1);
  // Each job's end, called on the follower's thread with the record as it ended.
  std::function<void(const JobRecord&)> on_end{};
};

class JobFollower {
 public:
  // Asks `cups` (the scheduler lp prints to when none is given) and tells time by `clock`.
  explicit JobFollower(std::shared_ptr<JobHistory> history, FollowerOptions options = {},
                       std::unique_ptr<FollowerIpp> cups = nullptr,
                       FollowerClock clock = std::chrono::steady_clock::now);
  ~JobFollower();
  JobFollower(const JobFollower&) = delete;
  JobFollower& operator=(const JobFollower&) = delete;

  // Starts the thread; once.
  void start();
  // Interrupts any wait or request, gives the subscription back to CUPS and joins the thread.
  // Jobs still followed keep their last state. Idempotent.
  void stop();

  // Follows the job that the record (already in the history, with its cups_job_id) describes.
  // Never waits: the thread picks it up on its next look, at once when it was idle.
  void follow(JobRecord record);

 private:
  void run();

  std::shared_ptr<JobHistory> history_;
  FollowerOptions options_;
  std::unique_ptr<FollowerIpp> cups_;
  FollowerClock clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<JobRecord> inbox_;
  bool idle_ = true;
  std::stop_source stopping_;
  std::thread thread_;
};

}  // namespace cups
