#include "server/handlers.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "base/json_strict.hpp"
#include "build_config.hpp"
#include "config/profile_options.hpp"
#include "cups/job_outcome.hpp"
#include "cups/printer_status.hpp"
#include "logging.hpp"
#include "printer/printer.hpp"
#include "server/json_body.hpp"

namespace server {

namespace {

Response print_answer(const cups::PrintAnswer& answer) {
  ordered_json body = ordered_json::object();
  body["ok"] = !answer.error.has_value();
  if (answer.error) body["error"] = *answer.error;
  return Response::json(answer.status, dump_compact(body));
}

// Resolves the printer and queues the job. `record`: the job's record, taken when the request
// arrived; 0: one is made here once the job is ready (none without a history).
boost::asio::awaitable<cups::PrintAnswer> queue_print(PrintRequest print, ServerState& state,
                                                      std::uint64_t record) {
  auto settings = co_await state.settings->async_read();  // held until the job is sent

  auto choose = [&] {
    return printer::choose_printer(print.profile_id, settings->profiles,
                                   [&] { return printer::list_printers(state.cups); });
  };
  // Only an unmapped profile lists the printers, which blocks: that case runs on the pool.
  std::expected<printer::PrinterChoice, printer::NoPrinter> chosen;
  if (settings->profiles.contains(print.profile_id)) {
    chosen = choose();
  } else {
    chosen = co_await base::run_blocking(state.listings, choose);
  }
  if (!chosen) {
    if (chosen.error().reason == printer::NoPrinter::Reason::listing_failed) {
      co_return cups::PrintAnswer{
          500, "Failed to query system printers: " + chosen.error().listing_error.full()};
    }
    co_return cups::PrintAnswer{
        400, "Profile '" + print.profile_id + "' is not configured and no default printer found."};
  }
  if (chosen->is_fallback) {
    logging::get("server").warn("Профиль '{}' не настроен. Используем принтер по умолчанию: {}",
                                print.profile_id, chosen->name);
  }

  queue::PrintJob job;
  job.printer_name = std::move(chosen->name);
  job.format = std::move(print.format);
  job.data = std::move(print.data);
  job.lp_options = config::lp_options(settings->profile_options, print.profile_id);
  if (record != 0) {
    state.history->update(record, [&](cups::JobRecord& kept) { kept.printer = job.printer_name; });
  } else if (state.history) {
    record = state.history->add({.source = "local",
                                 .profile = print.profile_id,
                                 .printer = job.printer_name,
                                 .format = job.format,
                                 .client_ref = std::move(print.client_ref)});
  }
  job.record = record;
  auto sent = state.job_tx.send(std::move(job));
  settings.release();
  if (!sent) {
    if (record != 0) cups::record_failure(*state.history, record, "Failed to queue print job");
    co_return cups::PrintAnswer{500, "Failed to queue print job"};
  }
  co_return cups::PrintAnswer{};
}

// A request with a client_ref the history already holds queues nothing: it gives the answer
// the first request with it gave, waiting for that answer while the first is still at work.
boost::asio::awaitable<Response> repeat_answer(const cups::JobHistory::Claim& claim,
                                               const std::string& client_ref, ServerState& state) {
  if (claim.answer) co_return print_answer(*claim.answer);
  if (auto first = state.print_waits.find(client_ref)) {
    auto answer = co_await first->answer();
    // The first request was given up midway (a fault): this one gets no answer either, and
    // its retry finds the record.
    if (!answer) co_return Response::dropped();
    co_return print_answer(*answer);
  }
  // Taken by a run that ended before it answered: the record says what became of the job.
  co_return print_answer(cups::PrintAnswer{});
}

Response pair_answer(unsigned status, bool ok, const char* member, const std::string& text) {
  ordered_json body = ordered_json::object();
  body["ok"] = ok;
  body[member] = text;
  return Response::json(status, dump_compact(body));
}

// The two bodies "/status" answers with, put together at compile time: no copy per answer,
// nothing to destroy at exit.
constexpr std::array<std::string_view, 5> status_parts(bool authorized) {
  return {R"({"ok":true,"version":")", build::version, R"(","authorized":)",
          authorized ? "true" : "false", "}"};
}

constexpr std::size_t status_size(bool authorized) {
  std::size_t size = 0;
  for (const auto part : status_parts(authorized)) size += part.size();
  return size;
}

template <bool authorized>
constexpr std::array<char, status_size(authorized)> status_chars() {
  std::array<char, status_size(authorized)> chars{};
  std::size_t at = 0;
  for (const auto part : status_parts(authorized)) {
    for (const char c : part) chars[at++] = c;
  }
  return chars;
}

constexpr auto kPairedStatus = status_chars<true>();
constexpr auto kUnpairedStatus = status_chars<false>();

Response status_answer(bool authorized) {
  return Response::json_lasting(
      200, authorized ? std::string_view(kPairedStatus.data(), kPairedStatus.size())
                      : std::string_view(kUnpairedStatus.data(), kUnpairedStatus.size()));
}

}  // namespace

std::optional<Response> try_status(ServerState& state) {
  auto settings = state.settings->try_read();
  if (!settings) return std::nullopt;
  return status_answer((*settings)->pair_token.has_value());
}

boost::asio::awaitable<Response> handle_status(Request&, ServerState& state) {
  bool authorized = false;
  {
    auto settings = co_await state.settings->async_read();
    authorized = settings->pair_token.has_value();
  }
  co_return status_answer(authorized);
}

boost::asio::awaitable<Response> handle_printers(Request&, ServerState& state) {
  auto printers = co_await base::run_blocking(
      // By address (the state outlives the wait): a capture that owns a stop token is destroyed
      // twice when a stop drops this coroutine mid-wait (GCC 12).
      state.listings, [cups = &state.cups] { return printer::list_printers(*cups); });
  if (!printers) {
    logging::get("server").error("Failed to list printers: {}", printers.error().full());
    co_return Response::json(500, R"({"printers":[]})");
  }
  co_return Response::json(200, R"({"printers":)" + printer::printers_to_json(*printers) + "}");
}

boost::asio::awaitable<Response> handle_printers_status(Request&, ServerState& state) {
  // By address, as in handle_printers: a stop ends the wait on a scheduler that never answers.
  auto printers = co_await base::run_blocking(state.listings, [limits = &state.cups] {
    return cups::printer_statuses(std::chrono::seconds(5), limits->stop);
  });
  if (!printers) {
    logging::get("server").error("Failed to read printer states: {}", printers.error().full());
    ordered_json body = {{"printers", ordered_json::array()}, {"error", printers.error().message}};
    co_return Response::json(500, dump_compact(body));
  }
  co_return Response::json(200, cups::printer_statuses_to_json(*printers));
}

boost::asio::awaitable<Response> handle_jobs(Request& request, ServerState& state) {
  // The route matched, so the path is plain; only a query with bad percent-escapes fails here.
  auto url = boost::urls::parse_origin_form(request.head.target());
  if (!url) co_return Response::json(400, R"({"error":"The query string is not valid"})");
  std::optional<std::string> client_ref;
  auto params = url->params();
  if (auto found = params.find("client_ref"); found != params.end()) client_ref = (*found).value;
  if (!state.history) co_return Response::json(200, R"({"jobs":[]})");
  co_return Response::json(200, cups::jobs_to_json(state.history->list(client_ref)));
}

boost::asio::awaitable<Response> handle_print(Request& request, ServerState& state) {
  auto parsed = parse_print_request(request.body);
  std::string().swap(request.body);  // the decoded document is all that is kept
  if (!parsed) co_return fault_answer(parsed.error());
  if (!parsed->client_ref || !state.history)
    co_return print_answer(co_await queue_print(std::move(*parsed), state, 0));

  // One client_ref, one print. Its record is taken before any wait (the settings, a printer
  // listing), so that a retry or a second tab finds it whenever it comes.
  const std::string client_ref = *parsed->client_ref;
  auto claim = state.history->claim({.source = "local",
                                     .profile = parsed->profile_id,
                                     .format = parsed->format,
                                     .client_ref = client_ref});
  if (!claim.fresh) co_return co_await repeat_answer(claim, client_ref, state);

  const auto executor = co_await boost::asio::this_coro::executor;
  auto wait = state.print_waits.open(client_ref, executor);
  cups::PrintAnswer answer;
  try {
    answer = co_await queue_print(std::move(*parsed), state, claim.id);
  } catch (...) {
    state.print_waits.close(client_ref, *wait, std::nullopt);
    throw;
  }
  // A request refused before its job was queued never printed: its record says so, with the
  // answer's words.
  state.history->update(claim.id, [&](cups::JobRecord& record) {
    record.answer = answer;
    if (answer.error && record.state == "queued") {
      record.state = "failed";
      record.message = *answer.error;
      record.ended_at = std::chrono::system_clock::now();
    }
  });
  state.print_waits.close(client_ref, *wait, answer);
  co_return print_answer(answer);
}

boost::asio::awaitable<Response> handle_pair(Request& request, ServerState& state) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto parsed = parse_pair_request(request.body);
  if (!parsed) co_return fault_answer(parsed.error());
  if (request.exchange.more_requests_queued())
    co_return pair_reply(co_await pairing::handle_pair(state.pairing, std::move(*parsed)));
  auto outcome = co_await (pairing::handle_pair(state.pairing, std::move(*parsed)) ||
                           request.exchange.peer_closed());
  if (outcome.index() == 1) co_return Response::dropped();
  co_return pair_reply(std::get<0>(outcome));
}

Response pair_reply(const pairing::Outcome& outcome) {
  if (outcome) return pair_answer(200, true, "token", *outcome);
  switch (outcome.error()) {
    case pairing::Refusal::too_soon:
      return pair_answer(429, false, "error", "Rate limit exceeded. Please wait 10 seconds.");
    case pairing::Refusal::denied:
      return pair_answer(403, false, "error", "Access denied");
    case pairing::Refusal::not_saved:
      break;
  }
  return pair_answer(500, false, "error", "Internal server error while saving token");
}

}  // namespace server
