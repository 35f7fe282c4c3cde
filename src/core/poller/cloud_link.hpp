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
#include "oms/http_client.hpp"

namespace poller {

enum class LinkState {
  not_paired,         // no token: the loop idles
  connected,          // the last poll answered with a job list
  token_refused,      // 401 or 403: the OMS doesn't know this pairing
  unreachable,        // no answer, or any other status
  outdated,           // 426: paused; the agent needs an update
  unexpected_answer,  // 2xx, but not a job list (a proxy's or a maintenance page): no job arrives
};

std::string_view link_state_name(LinkState state);

struct CloudStatus {
  using Time = std::chrono::system_clock::time_point;

  LinkState state = LinkState::not_paired;
  Time since{};  // when this state was entered
  // token_refused, unexpected_answer and an unreachable OMS that answered: the status
  // ("HTTP 503 Service Unavailable"); an unreachable OMS that didn't: the client's short words.
  std::string reason;
  std::optional<oms::NoAnswer> cause;  // unreachable without an answer: why, for plain words
  std::optional<Time> last_answer;     // the last job list
  int jobs_today = 0;                  // cloud jobs queued since local midnight
  std::optional<Time> next_try;        // when the loop's current wait ends; none while it works
  std::optional<Time> paused_until;    // outdated: the end of the pause
  bool checking = false;               // a poll is under way
};

// {"state", "since", "reason", "cause", "last_answer", "jobs_today", "next_try", "paused_until",
//  "checking"}: times in UTC as the job list writes them, absent ones null.
ordered_json cloud_status_to_json(const CloudStatus& status);

class CloudLink {
 public:
  // on_change is called (on the loop's thread, without the lock) when the state or its reason
  // changes; not for a poll that only confirms them.
  explicit CloudLink(std::function<void()> on_change = {});

  CloudStatus status() const;

  // Ends the loop's current wait, so that its next poll starts now. A poll already under way is
  // the answer: no second one is started. Returns the status as it was right after asking.
  CloudStatus check_now();

  // The pairing token changed: the current wait ends as for check_now(). A poll under way asked
  // with the old token, so it is no answer: the wait after it is skipped.
  void token_changed();

  // --- The poll loop's side ---
  void set_not_paired();
  void set_connected();
  void set_refused(std::string reason);
  void set_unreachable(std::string reason, std::optional<oms::NoAnswer> cause = std::nullopt);
  void set_unexpected_answer(std::string reason);
  void set_outdated(CloudStatus::Time paused_until);
  void job_queued();
  // A cycle begins.
  void polling();

  enum class Woken { over, checked, stopped };
  // Sleeps for a pause; false ends the loop. The tests' stand-in for the real wait.
  using Sleep = std::function<bool(std::chrono::milliseconds)>;
  // One wait of the loop: tells when it ends, then sleeps until the pause has passed, a check or
  // a token change ends it, or stop is requested. `sleep`, if given, sleeps instead; a check
  // asked meanwhile still counts.
  Woken wait(std::chrono::milliseconds pause, const std::stop_token& stop, const Sleep& sleep = {});

 private:
  void enter(LinkState state, std::string reason, std::optional<oms::NoAnswer> cause = {});
  CloudStatus copy() const;  // with the lock held

  std::function<void()> on_change_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  CloudStatus status_;
  bool waiting_ = false;
  bool woken_ = false;  // a check or a token change ends (or skips) the loop's wait
  int jobs_day_ = 0;    // the local day jobs_today counts, as yyyymmdd
};

}  // namespace poller
