/*
 * Finds the route by exact comparison of the path and takes the request through its checks: token,
 * known path, method, body, handler. answer_request does the first and routed the next two, going
 * through with_json_body where the route takes JSON. A step that refuses returns its own answer,
 * so the handler runs only when all the earlier ones have passed.
 */
#include "server/routes.hpp"

#include "server/auth.hpp"
#include "server/handlers.hpp"

namespace server {

namespace http = boost::beast::http;

// /status first: it is most of what the agent is asked.
const std::array<Route, 6> kRoutes{{
    {"/status", Methods::get_head, false, Body::none, handle_status, try_status},
    {"/printers", Methods::get_head, true, Body::none, handle_printers},
    {"/printers/status", Methods::get_head, true, Body::none, handle_printers_status},
    {"/jobs", Methods::get_head, true, Body::none, handle_jobs},
    {"/print", Methods::post, true, Body::json, handle_print},
    {"/pair", Methods::post, false, Body::json, handle_pair},
}};

const Route* find_route(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

std::string_view allow_header(Methods methods) {
  return methods == Methods::post ? "POST" : "GET,HEAD";
}

bool method_allowed(Methods methods, http::verb method) {
  if (methods == Methods::post) return method == http::verb::post;
  return method == http::verb::get || method == http::verb::head;
}

std::string_view route_name(const Route* route) {
  return route ? route->path : "(path not in the route table)";
}

namespace {

Response method_not_allowed(Methods methods) {
  Response response = Response::empty(405);
  response.headers.emplace_back("allow", allow_header(methods));
  return response;
}

// Apart from answer_request, so that the frame of every GET stays small enough for Asio to
// recycle.
boost::asio::awaitable<Response> with_json_body(const Route& route, Request& request,
                                                ServerState& state) {
  // A fault becomes the answer here and the handler is not called, so a JSON handler can count on
  // request.body being filled.
  auto body = co_await request.exchange.read_json_body();
  if (!body) co_return fault_answer(body.error());
  request.body = std::move(*body);
  co_return co_await route.handler(request, state);
}

boost::asio::awaitable<Response> routed(const Route* route, Request& request, ServerState& state) {
  if (route == nullptr) co_return Response::empty(404);
  // Checked before the body is read: a GET on "/print" gets 405 with "allow: POST", whatever it
  // carries.
  if (!method_allowed(route->methods, request.head.method()))
    co_return method_not_allowed(route->methods);
  if (route->body == Body::json) co_return co_await with_json_body(*route, request, state);
  co_return co_await route->handler(request, state);
}

}  // namespace

boost::asio::awaitable<Response> answer_request(const Route* route, Request& request,
                                                ServerState& state) {
  // An unknown path is treated like a protected one: a caller that check_token refuses gets that
  // refusal, not the 404.
  if (route == nullptr || route->token) {
    std::optional<Response> refused = co_await check_token(state, request.head, route_name(route));
    if (refused) co_return std::move(*refused);
  }
  co_return co_await routed(route, request, state);
}

}  // namespace server
