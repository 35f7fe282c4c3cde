// What a handler answers: a status and a body. The session adds the headers.
#pragma once

#include <string>

namespace server {

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

}  // namespace server
