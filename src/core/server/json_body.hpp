// The JSON bodies of "/pair" and "/print": content type, a strict parse and the mapping onto
// the request records; a failure is a fault for fault_answer.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "server/faults.hpp"
#include "server/json_body_parser.hpp"
#include "server/requests.hpp"

namespace server {

inline constexpr std::size_t kJsonBodyLimit = 2'097'152;
// A print request's client_ref is kept with each of the last jobs: a short text, not a document.
inline constexpr std::size_t kClientRefLimit = 256;

// "application/json", or "application/<anything>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// Malformed JSON, or JSON that does not fit the record.
std::expected<PrintRequest, RequestFault> parse_print_request(std::string_view body);
std::expected<PairRequest, RequestFault> parse_pair_request(std::string_view body);

}  // namespace server
