#include "server/pair.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "config/settings.hpp"
#include "json_strict.hpp"
#include "logging.hpp"
#include "private_file.hpp"
#include "server/blocking.hpp"

namespace server {
namespace asio = boost::asio;

namespace {

constexpr const char* kDialogLabel = "pair_dialog";

// Carries the user's answer; closing it unanswered means the session was dropped.
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

Reply pair_reply(unsigned status, bool ok, const char* member, const std::string& text) {
  ordered_json body = ordered_json::object();
  body["ok"] = ok;
  body[member] = text;
  return Reply{status, dump_compact(body), "application/json"};
}

Reply refused(unsigned status, const std::string& error) {
  return pair_reply(status, false, "error", error);
}

// Bytes outside ALPHA DIGIT - . _ ~ become %XX with upper-case digits; a blank is %20.
std::string encode_query_value(const std::string& value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

// Shown and closed on the main thread only; the handler never waits for it.
void open_dialog(const std::shared_ptr<ServerState>& state, std::uint64_t serial,
                 const PairRequest& request) {
  WindowSpec spec{
      .label = kDialogLabel,
      .page = pair_dialog_page(request),
      .title = pair_dialog_title(request.lang),
      .width = 380,
      .height = 260,
      .resizable = false,
      .decorations = false,
      .shadow = true,
      .always_on_top = true,
      .centered = true,
      .visible = true,
      .focused = true,
  };
  state->app->run_on_main_thread([state, serial, spec = std::move(spec)] {
    // A replaced request's dialog is closed first; shells free the label on close, so the new
    // window can take it at once.
    if (state->app->exists(kDialogLabel)) (void)state->app->close(kDialogLabel);
    if (state->app->create_window(spec)) state->pair_dialog_serial = serial;
  });
}

void close_dialog_after_timeout(const std::shared_ptr<ServerState>& state, std::uint64_t serial) {
  state->app->run_on_main_thread([state, serial] {
    if (state->pair_dialog_serial == serial && state->app->exists(kDialogLabel)) {
      (void)state->app->close(kDialogLabel);
    }
  });
}

}  // namespace

std::string pair_dialog_page(const PairRequest& request) {
  std::string page = "pair.html?app_name=" + encode_query_value(request.app_name);
  if (request.lang) page += "&lang=" + encode_query_value(*request.lang);
  return page;
}

std::string pair_dialog_title(const std::optional<std::string>& lang) {
  if (lang == "pl") return "Żądanie dostępu";
  if (lang == "uk") return "Запит доступу";
  return "Access Request";
}

asio::awaitable<Reply> handle_pair(std::shared_ptr<ServerState> state, PairRequest request) {
  const PairTiming timing = state->pair_timing;

  // Spacing: a refused request does not move the mark.
  bool too_soon = false;
  {
    std::lock_guard lock(state->last_pair_mutex);
    const auto now = timing.now();
    if (state->last_pair_request && now - *state->last_pair_request < timing.spacing) {
      too_soon = true;
    } else {
      state->last_pair_request = now;
    }
  }
  if (too_soon) co_return refused(429, "Rate limit exceeded. Please wait 10 seconds.");

  // The session holds the channel only weakly: once this request is gone (its page hung up),
  // a late answer finds no one and is dropped.
  const auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<AnswerChannel>(executor, 1);
  auto answer =
      std::make_shared<PairAnswer>(channel, [waiter = channel.get()](std::optional<bool> value) {
        if (value)
          waiter->try_send(boost::system::error_code(), *value);
        else
          waiter->close();
      });
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(state->pending_pair_mutex);
    serial = ++state->pair_serial;
    state->pending_pair = PairSession(answer);  // an older session is closed: its request gets 403
  }

  open_dialog(state, serial, request);

  // Whichever comes first: the answer (or the session's drop), or the end of the wait. A
  // cancellation from the server (the page closed its connection) ends both.
  asio::steady_timer timer(executor, timing.answer_wait);
  auto [order, receive_error, confirmed, timer_error] =
      co_await asio::experimental::make_parallel_group(channel->async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    // No answer and no later step; the session stays pending for the dialog's answer.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // From here the outcome is decided and is carried out whole.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());

  bool decision = false;
  if (order[0] == 0) {
    decision = !receive_error && confirmed;
  } else {
    close_dialog_after_timeout(state, serial);
  }

  {
    std::lock_guard lock(state->pending_pair_mutex);
    if (state->pending_pair && state->pending_pair->reply == answer) state->pending_pair.reset();
  }

  if (!decision) co_return refused(403, "Access denied");

  const std::string token = new_uuid();
  Result<void> saved;
  {
    auto settings = co_await state->settings->async_write();
    config::Settings next = *settings;
    next.pair_token = token;
    // The file write is blocking I/O: it runs on the blocking pool, not on a connection thread.
    auto save = [&] { return config::save_settings(*state->app, next); };
    saved = co_await run_blocking(save);
    // Memory follows the file: a failed save keeps the token that the file still holds.
    if (saved) *settings = std::move(next);
  }
  if (!saved) {
    logging::get("server").error("Failed to save settings: {}", saved.error().full());
    co_return refused(500, "Internal server error while saving token");
  }
  co_return pair_reply(200, true, "token", token);
}

void pair_confirm(ServerState& state, bool confirmed) {
  if (state.app->exists(kDialogLabel)) (void)state.app->close(kDialogLabel);

  std::unique_lock lock(state.pending_pair_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  std::optional<PairSession> session = std::move(state.pending_pair);
  state.pending_pair.reset();
  if (session) session->send(confirmed);  // dropped silently when the request is gone
}

}  // namespace server
