// Why a request's body could not be taken, as the readers and parsers report it. One function
// turns each fault into its answer, so every status code and text lives in one place.
#pragma once

#include <string>

#include "server/response.hpp"

namespace server {

struct RequestFault {
  enum class Kind {
    declared_too_large,  // Content-Length past the overall limit: 413, read no further
    body_too_large,      // a JSON body past its limit: 413
    not_json,            // Content-Type is not JSON: 415
    malformed,           // not well-formed JSON: 400
    unfit,               // well-formed, but not the record the route takes: 422
  };
  Kind kind;
  std::string detail;  // the parser's description, for malformed and unfit
};

// The plain-text answer for a fault.
Response fault_answer(const RequestFault& fault);

}  // namespace server
