// The local API's routes: one table that routing, the 404 and 405 answers, the token check and
// the log's route names all read. A new route is one line here and its handler.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/faults.hpp"
#include "server/response.hpp"
#include "server/state.hpp"

namespace server {

using RequestHead = boost::beast::http::request_header<>;

// What the routes may ask of the connection a request came on. The connection provides it; the
// routes never see a socket.
class Exchange {
 public:
  // The request's JSON body, read up to the JSON limit (415 and 413 faults otherwise).
  virtual boost::asio::awaitable<std::expected<std::string, RequestFault>> read_json_body() = 0;
  // Ends when the peer hangs up; never when it only sends its next request.
  virtual boost::asio::awaitable<void> peer_closed() = 0;
  // Another request is already queued behind this one: the peer is still there.
  virtual bool more_requests_queued() const = 0;

 protected:
  ~Exchange() = default;
};

struct Request {
  const RequestHead& head;
  std::string_view path;  // the target without its query
  std::string body;       // a route that takes JSON gets its body here, read and size-checked
  Exchange& exchange;
};

using Handler = boost::asio::awaitable<Response> (*)(Request&, ServerState&);

enum class Methods { get_head, post };
enum class Body { none, json };

struct Route {
  std::string_view path;
  Methods methods;
  bool token;  // needs "Bearer <token>"
  Body body;
  Handler handler;
  // An answer that needs no wait, or nothing when the handler must run (no coroutine for it).
  std::optional<Response> (*at_once)(ServerState&) = nullptr;
};

extern const std::array<Route, 6> kRoutes;

// The route of a path, or none.
const Route* find_route(std::string_view path);

// The methods as a 405's Allow header says them.
std::string_view allow_header(Methods methods);
bool method_allowed(Methods methods, boost::beast::http::verb method);

// What the log may say about a path: only the table's own names, never what a caller typed
// (which could hold a token by mistake).
std::string_view route_name(const Route* route);

// The token check where the route (or an unknown path) needs one, the 404 and 405 answers, the
// body where the route takes one, then the handler. The request is the caller's named object,
// not a by-value parameter: under GCC 12 a by-value one's body text was left pointing into the
// temporary it came from (AddressSanitizer: bad free).
boost::asio::awaitable<Response> answer_request(const Route* route, Request& request,
                                                ServerState& state);

}  // namespace server
