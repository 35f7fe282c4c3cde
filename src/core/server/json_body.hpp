// The JSON bodies of "/pair" and "/print": content type, a strict parse and the mapping onto
// the request records; a failure is a fault for fault_answer.
//
// The parser is our own: a print body carries up to 2 MiB of Base64 in one string, which a
// general-purpose DOM parser reads a byte at a time (about 30 ms); this one validates and copies
// plain runs eight bytes at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/faults.hpp"
#include "server/requests.hpp"

namespace server {

inline constexpr std::size_t kJsonBodyLimit = 2'097'152;
// A print request's client_ref is kept with each of the last jobs: a short text, not a document.
inline constexpr std::size_t kClientRefLimit = 256;

// "application/json", or "application/<anything>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

namespace json_body {

enum class Kind { null, boolean, integer, floating, string, array, object };

struct Value {
  Kind kind = Kind::null;
  std::string_view raw;  // the value's text as sent
  std::string text;      // decoded, for strings at the top level of the body only
  std::size_t end = 0;   // offset of the value's last byte
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset of the key's closing quote
  Value value;
};

// The whole body: one value, and for an object or array its direct members or items.
struct Document {
  Value root;
  std::vector<Member> members;  // in order, duplicates kept
  std::vector<Value> items;
};

struct Fault {
  bool syntax =
      true;  // false: well-formed but not acceptable (a key given twice in a nested object)
  std::string description;
};

std::expected<Document, Fault> parse(std::string_view text);

// "line L column C" of the byte at offset (1-based; the column counts bytes).
std::string position(std::string_view text, std::size_t offset);

}  // namespace json_body

// Malformed JSON, or JSON that does not fit the record.
std::expected<PrintRequest, RequestFault> parse_print_request(std::string_view body);
std::expected<PairRequest, RequestFault> parse_pair_request(std::string_view body);

}  // namespace server
