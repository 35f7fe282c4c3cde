// The cloud link as the merchant sees it: what the poll loop's last answer says about cloud
// printing, since when, and a way to ask again now. The loop writes it; the tray and the
// settings window read it. In memory only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json_strict.hpp"

namespace poller {

enum class LinkState {
  not_paired,     // no token: the loop idles
  connected,      // the last poll answered 2xx
  token_refused,  // 401 or 403: the OMS doesn't know this pairing
  unreachable,    // no answer, or any other status
  outdated,       // 426: paused; the agent needs an update
};

std::string_view link_state_name(LinkState state);

struct CloudStatus {
  using Time = std::chrono::system_clock::time_point;

  LinkState state = LinkState::not_paired;
  Time since{};                      // when this state was entered
  std::string reason;                // token_refused, unreachable: the status or the client's words
  std::optional<Time> last_answer;   // the last 2xx answer
  int jobs_today = 0;                // cloud jobs queued since local midnight
  std::optional<Time> next_try;      // when the loop's current wait ends; none while it works
  std::optional<Time> paused_until;  // outdated: the end of the pause
  bool checking = false;             // a poll is under way
};

// {"state", "since", "reason", "last_answer", "jobs_today", "next_try", "paused_until",
//  "checking"}: times in UTC as the job list writes them, absent ones null.
ordered_json cloud_status_to_json(const CloudStatus& status);

class CloudLink {
 public:
  // on_change is called (on the loop's thread, without the lock) when the state or its reason
  // changes; not for a poll that only confirms them.
  explicit CloudLink(std::function<void()> on_change = {});

  CloudStatus status() const;

  // Ends the loop's current wait, so that its next poll starts now. A poll already under way is
  // the answer: no second one is started. Returns the status right after asking.
  CloudStatus check_now();

  // --- The poll loop's side ---
  void set_not_paired();
  void set_connected();
  void set_refused(std::string reason);
  void set_unreachable(std::string reason);
  void set_outdated(CloudStatus::Time paused_until);
  void job_queued();
  // A cycle begins.
  void polling();
  // A wait of `pause` begins; the loop then sleeps (sleep() below, or the tests' own).
  void waiting(std::chrono::milliseconds pause);
  // The wait is over; true when check_now() cut it short.
  bool woken();
  // Sleeps until the pause has passed, check_now() asks or stop is requested; false on stop.
  bool sleep(std::chrono::milliseconds pause, const std::stop_token& stop);

 private:
  void enter(LinkState state, std::string reason);

  std::function<void()> on_change_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  CloudStatus status_;
  bool waiting_ = false;
  bool check_asked_ = false;
  int jobs_day_ = 0;  // the local day jobs_today counts, as yyyymmdd
};

}  // namespace poller
