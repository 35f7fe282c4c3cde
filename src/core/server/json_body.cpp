/*
 * Decides whether a content type means JSON and turns a request body into a record of strings.
 * Each record is described by a table of fields; extract runs the parser, matches an object's
 * members by name or an array's items by position, and returns one optional string per field. The
 * parse functions then pick the values out by index, so the order of a table and the indexes used
 * after it belong together. Text that is not JSON gives a malformed fault, and JSON that does not
 * suit the table an unfit one.
 */
#include "server/json_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <optional>
#include <set>

namespace server {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON", which passes since the comparisons ignore case.
  std::string_view essence = trim(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!boost::beast::iequals(type, "application") || subtype.empty()) return false;
  if (boost::beast::iequals(subtype, "json")) return true;
  // More than 5 characters, so that something stands before the suffix: "problem+json" passes, a
  // bare "+json" does not.
  return subtype.size() > 5 && boost::beast::iequals(subtype.substr(subtype.size() - 5), "+json");
}

namespace {

using json_body::Kind;
using json_body::Value;

struct Field {
  std::string_view name;
  bool nullable;             // null or missing means absent
  bool object_only = false;  // an addition: taken from an object body only, never counted in
                             // an array body (which keeps its length); comes after the others
};

// Names a value for an "invalid type" message. Scalars are quoted as they were sent; a string's
// raw text already carries its quotes, so it gets no backticks.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", v.raw);
    case Kind::integer:
      return fmt::format("integer `{}`", v.raw);
    case Kind::floating:
      return fmt::format("floating point `{}`", v.raw);
    case Kind::string:
      return fmt::format("string {}", v.raw);
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

RequestFault data_fault(std::string description) {
  return RequestFault{RequestFault::Kind::unfit, std::move(description)};
}

// One value per field, in field order: the decoded string, or nothing for an absent nullable.
template <std::size_t N>
std::expected<std::array<std::optional<std::string>, N>, RequestFault> extract(
    std::string_view body, std::string_view type, const std::array<Field, N>& fields) {
  auto parsed = json_body::parse(body);
  if (!parsed) {
    // A nested duplicate key is the parser's non-syntax fault: the text is valid JSON, so it
    // counts as unfit.
    if (parsed.error().syntax) {
      return std::unexpected(
          RequestFault{RequestFault::Kind::malformed, std::move(parsed.error().description)});
    }
    return std::unexpected(data_fault(parsed.error().description));
  }
  json_body::Document& doc = *parsed;
  std::array<std::optional<std::string>, N> values;
  auto take = [&](std::size_t k, Value& v, std::string_view path) -> std::optional<RequestFault> {
    if (v.kind == Kind::string) {
      values[k] = std::move(v.text);
    } else if (!(v.kind == Kind::null && fields[k].nullable)) {
      return data_fault(fmt::format("{}: invalid type: {}, expected a string at {}", path,
                                    describe(v), json_body::position(body, v.end)));
    }
    return std::nullopt;
  };

  if (doc.root.kind == Kind::object) {
    // The views point at the keys inside doc.members, which must not grow or move while this set
    // is in use.
    std::set<std::string_view> seen;
    std::array<bool, N> present{};
    for (auto& member : doc.members) {
      // Applies to unknown keys too: they are otherwise ignored, but may not appear twice.
      if (!seen.insert(member.key).second) {
        return std::unexpected(data_fault(fmt::format("duplicate field `{}` at {}", member.key,
                                                      json_body::position(body, member.key_end))));
      }
      for (std::size_t k = 0; k < N; ++k) {
        if (member.key != fields[k].name) continue;
        present[k] = true;
        if (auto fault = take(k, member.value, fields[k].name))
          return std::unexpected(std::move(*fault));
      }
    }
    // Runs after all members are read, so a duplicate or a wrong type is reported before a missing
    // field.
    for (std::size_t k = 0; k < N; ++k) {
      if (!present[k] && !fields[k].nullable) {
        return std::unexpected(data_fault(fmt::format("missing field `{}` at {}", fields[k].name,
                                                      json_body::position(body, doc.root.end))));
      }
    }
    return values;
  }

  if (doc.root.kind == Kind::array) {
    // Items are matched to the first n fields by index, which is why object_only fields have to
    // stand last in the table. A print request has n = 3, so its array form never carries a
    // client_ref.
    const auto n = static_cast<std::size_t>(
        std::ranges::count_if(fields, [](const Field& f) { return !f.object_only; }));
    for (std::size_t k = 0; k < n && k < doc.items.size(); ++k) {
      if (auto fault = take(k, doc.items[k], fmt::format("[{}]", k)))
        return std::unexpected(std::move(*fault));
    }
    // Checked after the types, so [1] is reported for its item and not for its length. A nullable
    // field still needs its place here: ["App", null] fits a pair request, ["App"] does not.
    if (doc.items.size() != n) {
      return std::unexpected(data_fault(
          fmt::format("invalid length {}, expected struct {} with {} elements at {}",
                      doc.items.size(), type, n, json_body::position(body, doc.root.end))));
    }
    return values;
  }

  return std::unexpected(
      data_fault(fmt::format("invalid type: {}, expected struct {} at {}", describe(doc.root), type,
                             json_body::position(body, doc.root.end))));
}

}  // namespace

std::expected<PrintRequest, RequestFault> parse_print_request(std::string_view body) {
  static constexpr std::array<Field, 4> fields{
      {{"profile_id", false}, {"format", false}, {"data", false}, {"client_ref", true, true}}};
  auto values = extract(body, "PrintRequest", fields);
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  // Counts the decoded UTF-8 bytes, not characters or the escaped form: 256 bytes pass, 257 are
  // refused.
  if (v[3] && v[3]->size() > kClientRefLimit) {
    return std::unexpected(data_fault(
        fmt::format("client_ref: longer than {} bytes ({} bytes)", kClientRefLimit, v[3]->size())));
  }
  // The first three can be dereferenced unchecked: extract succeeds only when every field that is
  // not nullable holds a string. client_ref is passed on as an optional.
  return PrintRequest{std::move(*v[0]), std::move(*v[1]), std::move(*v[2]), std::move(v[3])};
}

std::expected<PairRequest, RequestFault> parse_pair_request(std::string_view body) {
  static constexpr std::array<Field, 2> fields{{{"app_name", false}, {"lang", true}}};
  auto values = extract(body, "PairRequest", fields);
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  // Only app_name is sure to be present; lang stays an optional.
  return PairRequest{std::move(*v[0]), std::move(v[1])};
}

}  // namespace server
