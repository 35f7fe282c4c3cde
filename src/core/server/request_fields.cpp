/*
 * Walks the header once, switching on each field's code; the views it returns point into the
 * request's own storage and must not outlive it.
 */
#include "server/request_fields.hpp"

namespace server {

namespace http = boost::beast::http;

SeenFields scan_fields(const http::request_header<>& request) {
  SeenFields seen;
  for (const auto& field : request) {
    switch (field.name()) {
      case http::field::transfer_encoding:
        seen.transfer_encoding = true;
        break;
      case http::field::expect:
        if (!seen.expect) seen.expect = field.value();
        break;
      case http::field::origin:
        if (!seen.origin) seen.origin = field.value();
        break;
      default:
        break;
    }
  }
  return seen;
}

}  // namespace server
