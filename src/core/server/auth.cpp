#include "server/auth.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "logging.hpp"

namespace server {

namespace http = boost::beast::http;

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool host_allowed(const RequestHead& request, std::uint16_t port) {
  const auto count = request.count(http::field::host);
  if (count == 0) return true;
  if (count > 1) return false;
  const std::string_view host = request[http::field::host];
  std::string suffix = ":";
  suffix += std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  std::string name(host.substr(0, host.size() - suffix.size()));
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "127.0.0.1" || name == "localhost";
}

bool tokens_equal(std::string_view presented, std::string_view stored) {
  // Every byte of the longer text is visited; the only branch is on the lengths.
  const std::size_t n = std::max(presented.size(), stored.size());
  volatile unsigned char diff = presented.size() == stored.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    const unsigned char b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
    diff = diff | (a ^ b);
  }
  return diff == 0;
}

namespace {

bool printable(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// What the log may say about the path: only names from the route table, never what a caller
// typed (which could hold a token by mistake).
std::string_view route_name(std::string_view path) {
  for (std::string_view known : {"/printers", "/print", "/printers/status", "/jobs"}) {
    if (path == known) return known;
  }
  return "(path not in the route table)";
}

}  // namespace

boost::asio::awaitable<Response> auth_middleware(ServerState& state, const RequestHead& request,
                                                 Next next) {
  const std::string_view path = path_of(request.target());
  if (path == "/pair" || path == "/status") co_return co_await next();

  const auto header = request.find(http::field::authorization);
  if (header == request.end()) co_return Response::empty(401);
  const std::string_view value = header->value();
  if (value.empty() || !printable(value) || !value.starts_with("Bearer "))
    co_return Response::empty(401);
  const std::string_view presented = value.substr(7);

  bool issued = false;
  bool allowed = false;
  {
    auto settings = co_await state.settings->async_read();
    issued = settings->pair_token.has_value();
    allowed = issued && tokens_equal(presented, *settings->pair_token);
  }  // released before the request goes on
  logging::get("server").info(
      "Auth check: {} {}: {}", std::string_view(request.method_string()), route_name(path),
      allowed ? "token accepted" : (issued ? "token does not match" : "no token issued yet"));
  if (!allowed) co_return Response::empty(401);
  co_return co_await next();
}

}  // namespace server
