// A small blocking HTTP/1.1 client over a real loopback socket (Boost.Beast), for the server's
// tests: full control of every header, raw bytes when a test needs to send what no client would.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace test_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::string lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 are where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Answer {
  unsigned status = 0;
  Headers headers;  // as received
  std::string body;

  // Compares names without regard to case and returns the first match; later repeats of the header
  // are ignored.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (lower(key) == lower(name)) return value;
    }
    return std::nullopt;
  }
  // Keeps the spelling as received, and repeated headers collapse into one entry.
  std::set<std::string> names() const {
    std::set<std::string> result;
    for (const auto& [key, value] : headers) result.insert(key);
    return result;
  }
};

// Keeps one socket open across requests. Each request has to be read to its end before the next is
// sent, because answers are matched to requests only by order.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  // Host defaults to 127.0.0.1:<port>; a header with an empty name removes it ("" -> no Host).
  Answer request(http::verb method, const std::string& target, const Headers& headers = {},
                 std::optional<std::string> body = std::nullopt) {
    // 11 is Beast's way of writing HTTP/1.1.
    http::request<http::string_body> message{method, target, 11};
    bool host = true;
    for (const auto& [name, value] : headers) {
      if (lower(name) == "host") host = false;
      if (name.empty())
        host = false;
      else
        message.insert(name, value);
    }
    if (host) message.set(http::field::host, "127.0.0.1:" + std::to_string(port()));
    if (body) {
      message.body() = *body;
      // Sets Content-Length from the body; with no body given, none is added.
      message.prepare_payload();
    }
    http::write(socket_, message);
    // An answer to HEAD may announce a length but carries no body, so the parser must be told not
    // to wait for one.
    return read(method == http::verb::head);
  }

  void write_raw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  Answer read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    // May read past the end of this answer; the surplus stays in buffer_ for the next read.
    http::read(socket_, buffer_, parser);
    Answer answer;
    answer.status = parser.get().result_int();
    for (const auto& field : parser.get())
      answer.headers.emplace_back(field.name_string(), field.value());
    answer.body = parser.get().body();
    return answer;
  }

  // True when the server has closed its side (reads end of stream with nothing pending).
  bool closed_by_peer() {
    char byte;
    boost::system::error_code ec;
    if (buffer_.size() > 0) return false;
    // Blocks until a byte arrives or the connection ends, and a byte read here is lost to later
    // reads.
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  std::uint16_t port() const { return socket_.remote_endpoint().port(); }
  tcp::socket& socket() { return socket_; }

 private:
  // Must come before socket_, which is built on it.
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

inline Answer call(std::uint16_t port, http::verb method, const std::string& target,
                   const Headers& headers = {}, std::optional<std::string> body = std::nullopt) {
  Connection connection(port);
  return connection.request(method, target, headers, std::move(body));
}

}  // namespace test_http
