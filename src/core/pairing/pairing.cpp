#include "pairing/pairing.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/private_file.hpp"
#include "config/settings.hpp"
#include "logging.hpp"

namespace pairing {
namespace asio = boost::asio;

namespace {

// Carries the user's answer; closing it unanswered means the session was dropped.
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Bytes outside ALPHA DIGIT - . _ ~ become %XX with upper-case digits; a blank is %20.
std::string encode_query_value(const std::string& value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

// Spacing: true when the request may go on. A refused request does not move the mark.
bool admit(Pairing& pairing) {
  std::lock_guard lock(pairing.last_request_mutex);
  const auto now = pairing.timing.now();
  if (pairing.last_request && now - *pairing.last_request < pairing.timing.spacing) return false;
  pairing.last_request = now;
  return true;
}

struct Waiter {
  std::shared_ptr<AnswerChannel> channel;
  std::shared_ptr<PairAnswer> answer;
  std::uint64_t serial = 0;
};

// Replacement: this request's session becomes the pending one. An older session is closed,
// which its waiting request reads as a refusal. The session holds the channel only weakly:
// once this request is gone (its page hung up), a late answer finds no one and is dropped.
Waiter replace_pending(Pairing& pairing, const asio::any_io_executor& executor,
                       const std::string& app_name) {
  Waiter waiter;
  waiter.channel = std::make_shared<AnswerChannel>(executor, 1);
  waiter.answer = std::make_shared<PairAnswer>(
      waiter.channel, [channel = waiter.channel.get()](std::optional<bool> value) {
        if (value)
          channel->try_send(boost::system::error_code(), *value);
        else
          channel->close();
      });
  std::lock_guard lock(pairing.pending_mutex);
  waiter.serial = ++pairing.serial;
  pairing.pending = PairSession(waiter.answer, waiter.serial, app_name);
  return waiter;
}

// Dialog: shown and closed on the main thread only; the request never waits for it. The task
// holds the pairing weakly: a shell that keeps it past the agent's stop keeps nothing alive.
// A dialog that can't be shown, or goes away unanswered, answers its own request only.
void open_dialog(const std::shared_ptr<Pairing>& pairing, std::uint64_t serial,
                 const PairRequest& request) {
  PairingDialog dialog{.serial = serial, .app_name = request.app_name, .lang = request.lang};
  pairing->app.run_on_main_thread([weak = std::weak_ptr(pairing), dialog = std::move(dialog)] {
    auto alive = weak.lock();
    if (!alive) return;
    alive->dialog_serial = dialog.serial;
    alive->app.ask_pairing(dialog, [weak, serial = dialog.serial](bool confirmed) {
      if (auto still = weak.lock()) (void)pair_confirm_request(*still, serial, confirmed);
    });
  });
}

void close_dialog_after_timeout(const std::shared_ptr<Pairing>& pairing, std::uint64_t serial) {
  pairing->app.run_on_main_thread([weak = std::weak_ptr(pairing), serial] {
    auto alive = weak.lock();
    if (!alive) return;
    if (alive->dialog_serial == serial) alive->app.close_pairing();
  });
}

// Wait: the user's answer, or nothing when the wait ran out. A dropped session answers false.
// A cancellation (the page closed its connection) ends both waits and leaves by
// operation_aborted, with the session still pending for the dialog's answer.
asio::awaitable<std::optional<bool>> wait_for_answer(AnswerChannel& channel,
                                                     PairTiming::Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [order, receive_error, confirmed, timer_error] =
      co_await asio::experimental::make_parallel_group(channel.async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (order[0] != 0) co_return std::nullopt;
  co_return !receive_error && confirmed;
}

void forget_pending(Pairing& pairing, const std::shared_ptr<PairAnswer>& answer) {
  std::lock_guard lock(pairing.pending_mutex);
  if (pairing.pending && pairing.pending->reply == answer) pairing.pending.reset();
}

// Store: a new token in the file, then in memory. Memory follows the file: a failed save keeps
// the token that the file still holds.
asio::awaitable<Result<std::string>> store_new_token(Pairing& pairing) {
  const std::string token = new_uuid();
  auto settings = co_await pairing.settings->async_write();
  config::Settings next = *settings;
  next.pair_token = token;
  config::Settings file = settings.file_record(next);
  // The file write is blocking I/O: it runs on the blocking pool, not on a connection thread.
  auto saved = co_await base::run_blocking(
      pairing.blocking, [&] { return config::save_settings(pairing.app, file); });
  if (!saved) co_return std::unexpected(saved.error());
  settings.saved(std::move(file));
  co_return token;
}

}  // namespace

std::string pair_dialog_page(const PairingDialog& dialog) {
  std::string page = "pair.html?app_name=" + encode_query_value(dialog.app_name);
  if (dialog.lang) page += "&lang=" + encode_query_value(*dialog.lang);
  return page;
}

std::string pair_dialog_title(const std::optional<std::string>& lang) {
  if (lang == "pl") return "Żądanie dostępu";
  if (lang == "uk") return "Запит доступу";
  return "Access Request";
}

asio::awaitable<Outcome> handle_pair(std::shared_ptr<Pairing> pairing, PairRequest request) {
  if (!admit(*pairing)) co_return std::unexpected(Refusal::too_soon);

  const Waiter waiter =
      replace_pending(*pairing, co_await asio::this_coro::executor, request.app_name);
  open_dialog(pairing, waiter.serial, request);
  const std::optional<bool> answer =
      co_await wait_for_answer(*waiter.channel, pairing->timing.answer_wait);

  // From here the outcome is decided and is carried out whole.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  if (!answer) close_dialog_after_timeout(pairing, waiter.serial);
  forget_pending(*pairing, waiter.answer);
  if (!answer.value_or(false)) co_return std::unexpected(Refusal::denied);

  auto token = co_await store_new_token(*pairing);
  if (!token) {
    logging::get("server").error("Failed to save settings: {}", token.error().full());
    co_return std::unexpected(Refusal::not_saved);
  }
  co_return std::move(*token);
}

void pair_confirm(Pairing& pairing, bool confirmed) {
  pairing.app.close_pairing();

  std::unique_lock lock(pairing.pending_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  std::optional<PairSession> session = std::move(pairing.pending);
  pairing.pending.reset();
  if (session) session->send(confirmed);  // dropped silently when the request is gone
}

std::optional<PendingRequest> pending_request(Pairing& pairing) {
  std::lock_guard lock(pairing.pending_mutex);
  if (!pairing.pending || !pairing.pending->reply || !pairing.pending->reply->waiter_alive())
    return std::nullopt;
  return PendingRequest{pairing.pending->serial, pairing.pending->app_name};
}

bool pair_confirm_request(Pairing& pairing, std::uint64_t serial, bool confirmed) {
  std::optional<PairSession> session;
  {
    // Held for a few statements by everyone (never across a wait), so taking it here is brief.
    std::lock_guard lock(pairing.pending_mutex);
    if (!pairing.pending || pairing.pending->serial != serial) return false;
    session = std::move(pairing.pending);
    pairing.pending.reset();
  }
  pairing.app.close_pairing();
  const bool waiting = session->reply && session->reply->waiter_alive();
  session->send(confirmed);
  return waiting;
}

}  // namespace pairing
