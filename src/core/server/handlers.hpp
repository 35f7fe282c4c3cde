// What each route of the local API does once its request is checked and routed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "pairing/pairing.hpp"
#include "server/response.hpp"
#include "server/routes.hpp"
#include "server/state.hpp"

namespace server {

// Each route's handler, as the route table names them.

// 200 {"ok":true,"version":"0.1.3","authorized":<token present>}.
boost::asio::awaitable<Response> handle_status(Request& request, ServerState& state);
// The same answer at once, or nothing if the settings are being written (then handle_status
// waits for them). Most requests are /status, and this spares them a coroutine each.
std::optional<Response> try_status(ServerState& state);

// 200 {"printers":[...]}, or 500 {"printers":[]} when the listing fails (logged at ERROR).
boost::asio::awaitable<Response> handle_printers(Request& request, ServerState& state);

// 200 {"printers":[{name, state, accepting_jobs, state_reasons, state_message, readiness}]} as
// CUPS reports them, or 500 {"printers":[],"error":...} when CUPS can't be asked.
boost::asio::awaitable<Response> handle_printers_status(Request& request, ServerState& state);

// 200 {"jobs":[...]}, newest first; with "?client_ref=<text>" only the jobs sent with that text;
// 400 {"error":...} for a query that can't be decoded.
boost::asio::awaitable<Response> handle_jobs(Request& request, ServerState& state);

// Resolves the printer (profile map, else the default printer) and queues the job; answers
// before anything is printed. Holds read access to the settings until the job is sent.
boost::asio::awaitable<Response> handle_print(Request& request, ServerState& state);

// Waits for the person's answer. A page that gives up meanwhile ends the request: the pairing
// is cancelled and the connection dropped without an answer.
boost::asio::awaitable<Response> handle_pair(Request& request, ServerState& state);

// 200 {"ok":true,"token":...}, or 429, 403 or 500 with {"ok":false,"error":...}.
Response pair_reply(const pairing::Outcome& outcome);

}  // namespace server
