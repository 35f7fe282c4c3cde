/*
 * Picks a status and plain text by the fault's kind; only malformed and unfit append `detail`, so
 * the other kinds can leave it empty.
 */
#include "server/faults.hpp"

namespace server {

Response fault_answer(const RequestFault& fault) {
  using Kind = RequestFault::Kind;
  switch (fault.kind) {
    case Kind::declared_too_large:
      return Response::text(413, "length limit exceeded");
    case Kind::body_too_large:
      return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    case Kind::not_json:
      return Response::text(415, "Expected request with `Content-Type: application/json`");
    case Kind::malformed:
      return Response::text(400, "Failed to parse the request body as JSON: " + fault.detail);
    // Leaves the switch for the 422 below, which also gives a value outside the enumeration an
    // answer, so every path returns.
    case Kind::unfit:
      break;
  }
  return Response::text(
      422, "Failed to deserialize the JSON body into the target type: " + fault.detail);
}

}  // namespace server
