// Pairing: "/pair" opens the consent dialog and waits for the user's answer, which comes back
// through pair_confirm from the dialog page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "server/reply.hpp"
#include "server/requests.hpp"
#include "server/state.hpp"

namespace server {

// Answers once the pairing has ended (up to the answer wait). Cancellable at its wait (the
// server races it against the page hanging up): a cancelled request completes with
// operation_aborted and no answer, and leaves its session pending until answered or replaced.
// Once the user's answer is in, the rest is carried out whole, cancelled or not.
boost::asio::awaitable<Reply> handle_pair(std::shared_ptr<ServerState> state, PairRequest request);

// Main thread; never waits. Closes the dialog and delivers the user's answer to the waiting
// request, if any; a second answer finds nothing to deliver.
void pair_confirm(ServerState& state, bool confirmed);

// The dialog's page with its query ("pair.html?app_name=...[&lang=...]") and window title.
std::string pair_dialog_page(const PairRequest& request);
std::string pair_dialog_title(const std::optional<std::string>& lang);

}  // namespace server
