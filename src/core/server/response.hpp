// The one answer type of the local API: the handlers build it, the CORS step adds its headers
// on the way out, and the session writes it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "server/cors.hpp"

namespace server {

struct Response {
  unsigned status = 200;
  std::string body;
  std::string_view content_type;  // a literal; no content-type header when empty
  HeaderList headers;

  static Response empty(unsigned status) { return Response{status, {}, {}, {}}; }
  static Response json(unsigned status, std::string body) {
    return Response{status, std::move(body), "application/json", {}};
  }
  static Response text(unsigned status, std::string body) {
    return Response{status, std::move(body), "text/plain; charset=utf-8", {}};
  }
};

}  // namespace server
