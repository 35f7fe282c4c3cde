// Pairing: "/pair" opens the consent dialog and waits for the user's answer, which comes back
// through pair_confirm from the dialog page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/reply.hpp"
#include "server/requests.hpp"
#include "server/state.hpp"

namespace server {

// Answers once the pairing has ended (up to the answer wait). Cancellable at its wait: a
// cancelled request ends without an answer and leaves its session pending.
boost::asio::awaitable<Reply> handle_pair(std::shared_ptr<ServerState> state, PairRequest request);

// Main thread; never waits. Delivers the user's answer to the waiting request, if any.
void pair_confirm(ServerState& state, bool confirmed);

}  // namespace server
