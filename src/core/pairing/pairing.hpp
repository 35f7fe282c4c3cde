// Pairing: "/pair" opens the consent dialog and waits for the user's answer, which comes back
// through pair_confirm from the dialog page. Used by the server and by the page commands.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/blocking.hpp"
#include "config/shared_settings.hpp"
#include "pairing/pair_session.hpp"
#include "shell.hpp"

namespace pairing {

struct PairRequest {
  std::string app_name;
  std::optional<std::string> lang;
};

// The pairing's waits, injectable so tests need not sleep.
struct PairTiming {
  using Clock = std::chrono::steady_clock;
  Clock::duration spacing = std::chrono::seconds(10);      // between accepted pairing requests
  Clock::duration answer_wait = std::chrono::seconds(60);  // for the user's answer
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The agent's one pairing bookkeeping.
struct Pairing {
  // The shell outlives the agent, and with it this bookkeeping.
  Pairing(Shell& app_, config::SharedSettingsPtr settings_, base::BlockingExecutor blocking_)
      : app(app_), settings(std::move(settings_)), blocking(std::move(blocking_)) {}

  Shell& app;
  config::SharedSettingsPtr settings;
  base::BlockingExecutor blocking;  // where the settings file is written

  // Each held only for a few statements, never across a wait.
  std::mutex last_request_mutex;
  std::optional<PairTiming::Clock::time_point> last_request;
  std::mutex pending_mutex;
  std::optional<PairSession> pending;
  PairTiming timing;  // set before the first "/pair", never changed after
  // Numbers accepted pairing requests; the main thread records whose dialog it showed last, so
  // that a late timeout never closes a newer request's dialog.
  std::atomic<std::uint64_t> serial{0};
  std::atomic<std::uint64_t> dialog_serial{0};
};

enum class Refusal {
  too_soon,   // within the spacing of the last accepted request
  denied,     // refused, timed out, or replaced by a newer request
  not_saved,  // consent given, but the settings file could not be written
};

// The new token, or why there is none.
using Outcome = std::expected<std::string, Refusal>;

// Ends once the pairing has (up to the answer wait). Cancellable at its wait (the server races
// it against the page hanging up): a cancelled request completes with operation_aborted and no
// outcome, and leaves its session pending until answered or replaced. Once the user's answer
// is in, the rest is carried out whole, cancelled or not.
boost::asio::awaitable<Outcome> handle_pair(std::shared_ptr<Pairing> pairing, PairRequest request);

// Main thread; never waits. Closes the dialog and delivers the user's answer to the waiting
// request, if any; a second answer finds nothing to deliver.
void pair_confirm(Pairing& pairing, bool confirmed);

// The request that waits for the user's answer, for a front end other than the dialog (the
// terminal of `print-agent --pairing`). Nothing when none waits, or when its page has hung up.
struct PendingRequest {
  std::uint64_t serial = 0;
  std::string app_name;
};
std::optional<PendingRequest> pending_request(Pairing& pairing);

// pair_confirm for the request numbered `serial` only, so that an answer typed for one request
// never decides a newer one. Main thread. False, with nothing done, when that request no
// longer waits (answered, replaced or timed out); false too when its page has hung up (the
// session is then settled, as pair_confirm would).
bool pair_confirm_request(Pairing& pairing, std::uint64_t serial, bool confirmed);

// The dialog's page with its query ("pair.html?app_name=...[&lang=...]") and window title.
std::string pair_dialog_page(const PairingDialog& dialog);
std::string pair_dialog_title(const std::optional<std::string>& lang);

}  // namespace pairing
