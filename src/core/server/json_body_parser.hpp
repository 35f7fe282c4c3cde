// The strict JSON parser of the request bodies: one value, its direct members or items, and
// where a fault lies.
//
// It is our own: a print body carries up to 2 MiB of Base64 in one string, which a
// general-purpose DOM parser reads a byte at a time (about 30 ms); this one validates and copies
// plain runs eight bytes at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace server {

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

}  // namespace server
