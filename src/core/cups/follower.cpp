/*
 * Runs the thread that watches printed jobs. follow() puts records into an inbox under the mutex;
 * run() takes them out in one batch and hands them to a JobWatch that only this thread uses, with
 * the mutex released during the look at CUPS. stop() ends the wait and joins, and run() calls
 * finish() on its way out.
 */
#include "cups/follower.hpp"

#include "cups/job_watch.hpp"

namespace cups {

JobFollower::JobFollower(std::shared_ptr<JobHistory> history, FollowerOptions options,
                         std::unique_ptr<FollowerIpp> cups, FollowerClock clock)
    : history_(std::move(history)),
      options_(std::move(options)),
      cups_(cups ? std::move(cups) : libcups_follower_ipp()),
      clock_(std::move(clock)) {}

JobFollower::~JobFollower() { stop(); }

void JobFollower::start() {
  if (thread_.joinable() || stopping_.stop_requested()) return;
  thread_ = std::thread([this] { run(); });
}

void JobFollower::stop() {
  {
    // Requested under the mutex, so the thread can't test its wait condition, miss the wake-up and
    // then sleep on.
    std::lock_guard lock(mutex_);
    stopping_.request_stop();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void JobFollower::follow(JobRecord record) {
  bool was_idle;
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(record));
    was_idle = idle_;
  }
  if (was_idle) wake_.notify_all();
}

void JobFollower::run() {
  JobWatch watch(*history_, options_, *cups_, clock_, stopping_.get_token());
  watch.prepare();
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = watch.idle() && inbox_.empty();
    auto stopped = [&] { return stopping_.stop_requested(); };
    auto woken = [&] { return stopped() || !inbox_.empty(); };
    if (!idle_) {
      // New jobs don't cut this wait short; they are taken when the interval ends.
      wake_.wait_for(lock, options_.interval, stopped);
    } else if (auto renewal = watch.renewal()) {
      wake_.wait_for(lock, *renewal - clock_(), woken);
    } else {
      wake_.wait(lock, woken);
    }
    if (stopped()) break;
    std::vector<JobRecord> arrived = std::move(inbox_);
    inbox_.clear();
    // A job arriving during the look needs no wake-up: the inbox is tested again before the next
    // wait.
    idle_ = false;
    lock.unlock();
    for (auto& record : arrived) watch.add(std::move(record));
    if (watch.idle()) {
      watch.keep_alive();
    } else {
      watch.look();
      if (watch.idle()) watch.rest();
    }
    lock.lock();
  }
  lock.unlock();
  watch.finish();
}

}  // namespace cups
