// The endpoints "/status", "/printers" and "/print", and the answer of "/pair".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "pairing/pairing.hpp"
#include "server/requests.hpp"
#include "server/response.hpp"
#include "server/state.hpp"

namespace server {

// 200 {"ok":true,"version":"0.1.3","authorized":<token present>}.
boost::asio::awaitable<Response> handle_status(std::shared_ptr<ServerState> state);
// The same answer at once, or nothing if the settings are being written (then handle_status
// waits for them). Most requests are /status, and this spares them a coroutine each.
std::optional<Response> try_status(ServerState& state);

// 200 {"printers":[...]}, or 500 {"printers":[]} when the listing fails (logged at ERROR).
boost::asio::awaitable<Response> handle_printers(std::shared_ptr<ServerState> state);

// 200 {"printers":[{name, state, accepting_jobs, state_reasons, state_message, readiness}]} as
// CUPS reports them, or 500 {"printers":[],"error":...} when CUPS can't be asked.
boost::asio::awaitable<Response> handle_printers_status(std::shared_ptr<ServerState> state);

// 200 {"jobs":[...]}, newest first; with "?client_ref=<text>" only the jobs sent with that text;
// 400 {"error":...} for a query that can't be decoded.
Response handle_jobs(const ServerState& state, std::string_view target);

// Resolves the printer (profile map, else the default printer) and queues the job; answers
// before anything is printed. Holds read access to the settings until the job is sent.
boost::asio::awaitable<Response> handle_print(std::shared_ptr<ServerState> state,
                                              PrintRequest request);

// 200 {"ok":true,"token":...}, or 429, 403 or 500 with {"ok":false,"error":...}.
Response pair_reply(const pairing::Outcome& outcome);

}  // namespace server
