// The one answer type of the local API: the handlers build it and the session writes it, with
// the CORS lines every answer carries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "server/cors.hpp"

namespace server {

struct Response {
  unsigned status = 200;
  // Built for this answer, or a constant that lives as long as the program (no copy per answer).
  std::variant<std::string, std::string_view> body;
  std::string_view content_type;  // a literal; no content-type header when empty
  HeaderList headers;             // the handler's own lines
  bool drop = false;              // the peer is gone: close without answering

  std::string_view body_text() const {
    return std::visit([](const auto& text) { return std::string_view(text); }, body);
  }

  static Response empty(unsigned status) { return Response{status, {}, {}, {}}; }
  static Response json(unsigned status, std::string body) {
    return Response{status, std::move(body), "application/json", {}};
  }
  static Response json_lasting(unsigned status, std::string_view body) {
    return Response{status, body, "application/json", {}};
  }
  static Response dropped() { return Response{0, {}, {}, {}, true}; }
  static Response text(unsigned status, std::string body) {
    return Response{status, std::move(body), "text/plain; charset=utf-8", {}};
  }
};

}  // namespace server
