/*
 * Decides from two headers whether a request may go on. host_allowed() needs only the request and
 * the port, while check_token() takes read access to the shared settings and compares tokens
 * through tokens_equal(). An empty optional from check_token() lets the request through; a
 * response in it is the refusal to send.
 */
#include "server/auth.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "base/text.hpp"
#include "logging.hpp"

namespace server {

namespace http = boost::beast::http;

// Without a '?' find() gives npos, and substr() then returns the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool host_allowed(const RequestHead& request, std::uint16_t port) {
  // One pass over the few fields, comparing their codes: far cheaper than a lookup by name.
  std::string_view host;
  // Counted rather than stopped at the first, because a repeated Host is refused whatever its
  // values.
  int hosts = 0;
  for (const auto& field : request) {
    if (field.name() == http::field::host && ++hosts == 1) host = field.value();
  }
  if (hosts == 0) return true;
  if (hosts > 1) return false;
  // A 16-bit port has at most five digits, so the conversion always fits.
  char digits[8];
  const auto printed = std::to_chars(digits, digits + sizeof digits, port).ptr;
  const std::string_view port_text(digits, static_cast<std::size_t>(printed - digits));
  // The size test must come before the index, which would wrap for a Host that is only the port.
  // With port 8080, "localhost:8080" has its ':' at index 9 and passes; "localhost:18080" also
  // ends in 8080, but the character before that is '1', so it is refused.
  if (!host.ends_with(port_text) || host.size() <= port_text.size() ||
      host[host.size() - port_text.size() - 1] != ':')
    return false;
  const std::string_view name = host.substr(0, host.size() - port_text.size() - 1);
  // Host names compare without regard to ASCII case; no other byte is folded.
  const auto same = [name](std::string_view expected) {
    // Only the request's side is folded, so the expected names must be given in lower case.
    return std::ranges::equal(name, expected, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
  };
  return same("127.0.0.1") || same("localhost");
}

bool tokens_equal(std::string_view presented, std::string_view stored) {
  // Every byte of the longer text is visited; the only branch is on the lengths.
  const std::size_t n = std::max(presented.size(), stored.size());
  // Starts at 1 for unequal lengths, because the zeros standing in for missing bytes could
  // otherwise match real zero bytes. Bits are only ever added, so a later match cannot undo a
  // difference; volatile keeps the loop from being cut short.
  volatile unsigned char diff = presented.size() == stored.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    const unsigned char b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
    diff = diff | (a ^ b);
  }
  return diff == 0;
}

boost::asio::awaitable<std::optional<Response>> check_token(ServerState& state,
                                                            const RequestHead& request,
                                                            std::string_view route) {
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) co_return Response::empty(401);
  const std::string_view value = header->value();
  if (value.empty() || !base::printable_ascii(value) || !value.starts_with("Bearer "))
    co_return Response::empty(401);
  const std::string_view presented = value.substr(7);

  bool issued = false;
  bool allowed = false;
  {
    auto settings = co_await state.settings->async_read();
    issued = settings->pair_token.has_value();
    // Testing issued first keeps an absent token from being dereferenced.
    allowed = issued && tokens_equal(presented, *settings->pair_token);
  }  // released before the request goes on
  logging::get("server").info(
      "Auth check: {} {}: {}", std::string_view(request.method_string()), route,
      allowed ? "token accepted" : (issued ? "token does not match" : "no token issued yet"));
  if (!allowed) co_return Response::empty(401);
  co_return std::nullopt;
}

}  // namespace server
