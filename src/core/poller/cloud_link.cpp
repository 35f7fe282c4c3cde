/*
 * Keeps the poll loop's latest cloud status under one mutex and lets other threads cut the loop's
 * wait short. The loop reports through polling(), job_queued() and the set_ methods, which go
 * through enter(); readers get copies of the status. The two sides meet in waiting_ and woken_:
 * wait() raises the first while it sleeps, check_now() and token_changed() raise the second, and
 * wait() clears it as it returns.
 */
#include "poller/cloud_link.hpp"

#include <ctime>
#include <utility>

#include "base/time_text.hpp"

namespace poller {

namespace {

using Clock = std::chrono::system_clock;

// The local calendar day as yyyymmdd: "today" is the merchant's day, not UTC's.
int local_day(Clock::time_point time) {
  // tm_year counts from 1900 and tm_mon from 0, so 7 March 2025 gives (125 + 1900) * 10000 + (2 +
  // 1) * 100 + 7 = 20250307.
  const std::time_t secs = Clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

ordered_json time_or_null(const std::optional<Clock::time_point>& time) {
  return time ? ordered_json(base::format_time(*time)) : ordered_json(nullptr);
}

}  // namespace

std::string_view link_state_name(LinkState state) {
  switch (state) {
    case LinkState::not_paired:
      return "not_paired";
    case LinkState::connected:
      return "connected";
    case LinkState::token_refused:
      return "token_refused";
    case LinkState::unreachable:
      return "unreachable";
    case LinkState::outdated:
      return "outdated";
    case LinkState::unexpected_answer:
      return "unexpected_answer";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new state lacks its name.
  return "not_paired";
}

ordered_json cloud_status_to_json(const CloudStatus& status) {
  return ordered_json{
      {"state", link_state_name(status.state)},
      {"since", base::format_time(status.since)},
      {"reason", status.reason.empty() ? ordered_json(nullptr) : ordered_json(status.reason)},
      {"cause",
       status.cause ? ordered_json(oms::no_answer_name(*status.cause)) : ordered_json(nullptr)},
      {"last_answer", time_or_null(status.last_answer)},
      {"jobs_today", status.jobs_today},
      {"next_try", time_or_null(status.next_try)},
      {"paused_until", time_or_null(status.paused_until)},
      {"checking", status.checking},
  };
}

CloudLink::CloudLink(std::function<void()> on_change) : on_change_(std::move(on_change)) {
  status_.since = Clock::now();
}

CloudStatus CloudLink::copy() const {
  CloudStatus copy = status_;
  // Past midnight the old count reads as 0 in the copy alone; status_ keeps it until job_queued()
  // starts the new day.
  if (jobs_day_ != local_day(Clock::now())) copy.jobs_today = 0;
  return copy;
}

CloudStatus CloudLink::status() const {
  std::lock_guard lock(mutex_);
  return copy();
}

CloudStatus CloudLink::check_now() {
  std::unique_lock lock(mutex_);
  // Outside a wait the flag stays down, or it would skip the next pause.
  if (waiting_ && !woken_) {
    woken_ = true;
    // Told at once, so that the page shows the check before the loop has woken.
    status_.checking = true;
    status_.next_try.reset();
  }
  // Taken with the ask: read later, the poll it starts may already be over.
  CloudStatus now = copy();
  lock.unlock();
  wake_.notify_all();
  return now;
}

void CloudLink::token_changed() {
  {
    std::lock_guard lock(mutex_);
    // Raised even outside a wait, unlike in check_now(); it then stays up until the next wait()
    // consumes it.
    woken_ = true;
    if (waiting_) {
      status_.checking = true;
      status_.next_try.reset();
    }
  }
  wake_.notify_all();
}

void CloudLink::enter(LinkState state, std::string reason, std::optional<oms::NoAnswer> cause) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // Compared before reason is moved from. A new reason within the same state counts as a change
    // but leaves since alone.
    changed = status_.state != state || status_.reason != reason || status_.cause != cause;
    if (status_.state != state) status_.since = Clock::now();
    status_.state = state;
    status_.reason = std::move(reason);
    status_.cause = cause;
    if (state != LinkState::outdated) status_.paused_until.reset();
  }
  // Called after the lock is released: mutex_ is not recursive, so a callback that reads status()
  // would otherwise deadlock.
  if (changed && on_change_) on_change_();
}

void CloudLink::set_not_paired() { enter(LinkState::not_paired, {}); }

void CloudLink::set_connected() {
  {
    std::lock_guard lock(mutex_);
    status_.last_answer = Clock::now();
  }
  enter(LinkState::connected, {});
}

void CloudLink::set_refused(std::string reason) {
  enter(LinkState::token_refused, std::move(reason));
}

void CloudLink::set_unreachable(std::string reason, std::optional<oms::NoAnswer> cause) {
  enter(LinkState::unreachable, std::move(reason), cause);
}

void CloudLink::set_unexpected_answer(std::string reason) {
  enter(LinkState::unexpected_answer, std::move(reason));
}

void CloudLink::set_outdated(CloudStatus::Time paused_until) {
  {
    std::lock_guard lock(mutex_);
    // Written before enter(), so that on_change_ already finds the pause's end; enter() clears it
    // for every other state.
    status_.paused_until = paused_until;
  }
  enter(LinkState::outdated, {});
}

void CloudLink::job_queued() {
  std::lock_guard lock(mutex_);
  const int today = local_day(Clock::now());
  if (jobs_day_ != today) {
    jobs_day_ = today;
    status_.jobs_today = 0;
  }
  ++status_.jobs_today;
}

void CloudLink::polling() {
  std::lock_guard lock(mutex_);
  status_.checking = true;
  status_.next_try.reset();
}

CloudLink::Woken CloudLink::wait(std::chrono::milliseconds pause, const std::stop_token& stop,
                                 const Sleep& sleep) {
  std::unique_lock lock(mutex_);
  waiting_ = true;
  status_.checking = false;
  status_.next_try = Clock::now() + pause;
  bool going = true;
  // Already woken: the token changed while the loop was polling with the old one.
  if (!woken_) {
    if (sleep) {
      // Unlocked so that status() and check_now() can get in during the sleep.
      lock.unlock();
      going = sleep(pause);
      lock.lock();
    } else {
      // Releases the lock while it sleeps; the predicate keeps a notification without woken_ from
      // ending the pause.
      wake_.wait_for(lock, stop, pause, [this] { return woken_; });
      going = !stop.stop_requested();
    }
  }
  waiting_ = false;
  status_.next_try.reset();
  // Read from the flag, not from how the sleep ended: a check that lands just as the pause runs
  // out still counts. A stop seen during the sleep outranks it.
  const bool woken = std::exchange(woken_, false);
  if (!going) return Woken::stopped;
  return woken ? Woken::checked : Woken::over;
}

}  // namespace poller
