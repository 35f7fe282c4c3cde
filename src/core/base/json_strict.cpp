/*
 * Parses with nlohmann while a callback watches the keys of each open object, and hands every
 * failure back as a JsonFault instead of an exception. The dump functions do not throw on bad
 * UTF-8 either.
 */
#include "base/json_strict.hpp"

#include <set>
#include <vector>

std::expected<ordered_json, JsonFault> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> seen;  // keys of each open object
  std::string duplicate;
  auto watch = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
    using E = ordered_json::parse_event_t;
    if (event == E::object_start) {
      seen.emplace_back();
    } else if (event == E::object_end) {
      seen.pop_back();
    } else if (event == E::key && duplicate.empty()) {
      // One set per nesting level: in {"a":{"a":1},"a":2} the inner "a" goes into its own set, and
      // only the second outer "a" counts as a duplicate.
      if (!seen.back().insert(parsed.get<std::string>()).second)
        duplicate = parsed.get<std::string>();
    }
    // Keeps every value and parses on, so a syntax error after a duplicate key is the fault
    // reported.
    return true;
  };
  // nlohmann stops at a NUL byte as if the text ended there; raw NUL is never valid JSON.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(JsonFault{JsonFault::Kind::syntax,
                                     "syntax error: NUL byte at byte " + std::to_string(nul + 1)});
  }
  ordered_json value;
  try {
    value = ordered_json::parse(text.begin(), text.end(), watch);
  } catch (const ordered_json::exception& e) {
    return std::unexpected(JsonFault{JsonFault::Kind::syntax, e.what()});
  }
  if (!duplicate.empty()) {
    return std::unexpected(
        JsonFault{JsonFault::Kind::duplicate_key, "duplicate field `" + duplicate + "`"});
  }
  return value;
}

std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}
