// The few request fields the connection itself looks at.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string_view>

namespace server {

// The fields the session itself looks at, found in one pass by their codes: each lookup by
// name costs more than a small request's whole parse.
struct SeenFields {
  bool transfer_encoding = false;
  std::optional<std::string_view> expect, origin;  // the first of each
};

SeenFields scan_fields(const boost::beast::http::request_header<>& request);

}  // namespace server
