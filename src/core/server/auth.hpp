// The checks in front of routing: the Host header (DNS rebinding) and the pairing token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "server/response.hpp"
#include "server/state.hpp"

namespace server {

using RequestHead = boost::beast::http::request_header<>;
using Next = std::function<boost::asio::awaitable<Response>()>;

// The target without its query string.
std::string_view path_of(std::string_view target);

// Only a request without Host, or with Host "127.0.0.1:<port>" or "localhost:<port>" (host part
// in any letter case), is served: a page on a rebound domain would otherwise be same-origin.
bool host_allowed(const RequestHead& request, std::uint16_t port);

// Byte-for-byte equality in time that does not depend on where the texts differ.
bool tokens_equal(std::string_view presented, std::string_view stored);

// "/pair" and "/status" pass unchecked; every other path needs the token.
bool token_required(std::string_view path);

// A path that needs no token passes unchecked; the others need "Bearer <token>" matching the
// stored token, or get 401 with an empty body. The read access to the settings is released
// before `next` runs.
boost::asio::awaitable<Response> auth_middleware(ServerState& state, const RequestHead& request,
                                                 Next next);

}  // namespace server
