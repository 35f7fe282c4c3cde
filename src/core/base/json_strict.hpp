// JSON parsing that refuses what nlohmann accepts silently: a key given twice in one object.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

struct JsonFault {
  enum class Kind { syntax, duplicate_key };
  Kind kind;
  std::string description;
};

using ordered_json = nlohmann::ordered_json;

// Parses the whole text as one JSON value; anything but white space after it is a syntax fault.
std::expected<ordered_json, JsonFault> parse_json_strict(std::string_view text);

// Compact and pretty output; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump_compact(const ordered_json& value);
std::string dump_pretty(const ordered_json& value);
