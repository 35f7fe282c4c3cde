// A whole answer of the local API before the session writes it: the pipeline's steps build it
// and the CORS step adds its headers on the way out.
#pragma once

#include <string>
#include <utility>

#include "server/cors.hpp"
#include "server/reply.hpp"

namespace server {

struct Response {
  unsigned status = 200;
  std::string body;
  std::string content_type;  // no content-type header when empty
  HeaderList headers;

  static Response empty(unsigned status) { return Response{status, {}, {}, {}}; }
  static Response from(Reply reply) {
    return Response{reply.status, std::move(reply.body), std::move(reply.content_type), {}};
  }
};

}  // namespace server
