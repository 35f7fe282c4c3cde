// An answer as it goes on the wire.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "server/cors.hpp"

namespace server {

// The status line, the headers in order (the handler's, the CORS lines, content-type,
// content-length, connection), the blank line and the body; no content-type or connection line
// when that text is empty.
std::string render_answer(unsigned status, std::span<const Header> headers,
                          std::span<const Header> cors_headers, std::string_view content_type,
                          std::size_t content_length, std::string_view connection,
                          std::string_view body);

}  // namespace server
