// The checks in front of the handlers: the Host header (DNS rebinding) and the pairing token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/response.hpp"
#include "server/state.hpp"

namespace server {

using RequestHead = boost::beast::http::request_header<>;

// The target without its query string.
std::string_view path_of(std::string_view target);

// Only a request without Host, or with Host "127.0.0.1:<port>" or "localhost:<port>" (host part
// in any letter case), is served: a page on a rebound domain would otherwise be same-origin.
bool host_allowed(const RequestHead& request, std::uint16_t port);

// Byte-for-byte equality in time that does not depend on where the texts differ.
bool tokens_equal(std::string_view presented, std::string_view stored);

// "Bearer <token>" matching the stored token passes (nothing); anything else gets 401 with an
// empty body. The outcome is logged under `route`, a name from the route table. The read access
// to the settings is released before this returns.
boost::asio::awaitable<std::optional<Response>> check_token(ServerState& state,
                                                            const RequestHead& request,
                                                            std::string_view route);

}  // namespace server
