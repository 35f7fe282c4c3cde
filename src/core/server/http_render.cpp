/*
 * Builds a whole HTTP/1.1 answer as one string in two passes over the same pieces: the first adds
 * up their sizes, the second copies them into a buffer of exactly that size. Both passes have to
 * name the same lines under the same conditions, because the copies take their bounds from the sum
 * alone.
 */
#include "server/http_render.hpp"

#include <algorithm>
#include <boost/beast/http/message.hpp>  // before status.hpp, which Boost 1.81 can't compile alone
#include <boost/beast/http/status.hpp>
#include <charconv>

namespace server {

namespace http = boost::beast::http;

// Written in one piece, which for answers this small costs far less than a general serializer.
std::string render_answer(unsigned status, std::span<const Header> headers,
                          std::span<const Header> cors_headers, std::string_view content_type,
                          std::size_t content_length, std::string_view connection,
                          std::string_view body) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  // to_chars adds no terminator, so each view gets its length from the returned pointer. 24 places
  // hold any 64-bit length, which has at most 20 digits.
  char status_digits[4], length_digits[24];
  const std::string_view status_text(
      status_digits, std::to_chars(status_digits, status_digits + 4, status).ptr - status_digits);
  const std::string_view length_text(
      length_digits,
      std::to_chars(length_digits, length_digits + 24, content_length).ptr - length_digits);
  constexpr std::string_view kSeparator = ": ", kEnd = "\r\n";
  const auto line_size = [&](std::string_view name, std::string_view value) {
    return name.size() + kSeparator.size() + value.size() + kEnd.size();
  };
  // The 9 is "HTTP/1.1 " and the 1 is the blank before the reason: 200 OK takes 9 + 3 + 1 + 2 + 2
  // = 17 bytes.
  std::size_t size = 9 + status_text.size() + 1 + reason.size() + kEnd.size();
  for (const auto& [name, value] : headers) size += line_size(name, value);
  for (const auto& [name, value] : cors_headers) size += line_size(name, value);
  if (!content_type.empty()) size += line_size("content-type", content_type);
  // The announced length is the caller's figure; the buffer counts body.size() instead, so the two
  // may differ.
  size += line_size("content-length", length_text);
  if (!connection.empty()) size += line_size("connection", connection);
  size += kEnd.size() + body.size();

  std::string out;
  // Sized once and filled by copies: a dozen appends of literals cost more than the rest.
  out.resize_and_overwrite(size, [&](char* at, std::size_t) {
    const auto put = [&at](std::string_view piece) { at = std::ranges::copy(piece, at).out; };
    const auto line = [&](std::string_view name, std::string_view value) {
      put(name);
      put(kSeparator);
      put(value);
      put(kEnd);
    };
    put("HTTP/1.1 ");
    put(status_text);
    put(" ");
    put(reason);
    put(kEnd);
    for (const auto& [name, value] : headers) line(name, value);
    for (const auto& [name, value] : cors_headers) line(name, value);
    if (!content_type.empty()) line("content-type", content_type);
    line("content-length", length_text);
    if (!connection.empty()) line("connection", connection);
    put(kEnd);
    put(body);
    // The string keeps this many characters, so the copies above must have filled every one of
    // them.
    return size;
  });
  return out;
}

}  // namespace server
