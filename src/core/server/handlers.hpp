// The endpoints "/status", "/printers" and "/print", and the answer of "/pair".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "pairing/pairing.hpp"
#include "server/requests.hpp"
#include "server/response.hpp"
#include "server/state.hpp"

namespace server {

// 200 {"ok":true,"version":"0.1.3","authorized":<token present>}.
boost::asio::awaitable<Response> handle_status(std::shared_ptr<ServerState> state);

// 200 {"printers":[...]}, or 500 {"printers":[]} when the listing fails (logged at ERROR).
boost::asio::awaitable<Response> handle_printers(std::shared_ptr<ServerState> state);

// Resolves the printer (profile map, else the default printer) and queues the job; answers
// before anything is printed. Holds read access to the settings until the job is sent.
boost::asio::awaitable<Response> handle_print(std::shared_ptr<ServerState> state,
                                              PrintRequest request);

// 200 {"ok":true,"token":...}, or 429, 403 or 500 with {"ok":false,"error":...}.
Response pair_reply(const pairing::Outcome& outcome);

}  // namespace server
