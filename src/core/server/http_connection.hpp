// One HTTP/1.1 connection of the local API: it reads and frames requests, keeps the deadlines
// and limits, answers what needs no wait at once, hands the rest to the routes and sends their
// answers with every answer's CORS lines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "server/connections.hpp"
#include "server/cors.hpp"
#include "server/server.hpp"
#include "server/state.hpp"

namespace server {

// What every connection shares; lives as long as the longest of them.
struct ConnectionContext {
  std::shared_ptr<ServerState> state;
  CorsLayer cors;
  std::uint16_t port;
  ConnectionLimits limits;
  std::shared_ptr<Connections> connections;
  std::function<void(std::string_view)> on_request;
};

// Serves the connection until it ends; it gives its place back then.
boost::asio::awaitable<void> serve(std::shared_ptr<const ConnectionContext> context,
                                   boost::asio::ip::tcp::socket socket, Connections::Place place);

}  // namespace server
