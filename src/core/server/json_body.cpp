#include "server/json_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

namespace server {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  std::string_view essence = trim(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application") || subtype.empty()) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

namespace json_body {

std::string position(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  const std::string_view seen = text.substr(0, consumed);
  const auto line = 1 + std::count(seen.begin(), seen.end(), '\n');
  const auto last_newline = seen.rfind('\n');
  const auto column =
      last_newline == std::string_view::npos ? consumed : consumed - last_newline - 1;
  return fmt::format("line {} column {}", line, column);
}

namespace {

constexpr int kDepthLimit = 128;

// True when none of the eight bytes is '"', '\', a control character or a non-ASCII byte.
inline bool plain8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  const std::uint64_t quote = x ^ (ones * '"');
  const std::uint64_t backslash = x ^ (ones * '\\');
  const std::uint64_t has_quote = (quote - ones) & ~quote & high;
  const std::uint64_t has_backslash = (backslash - ones) & ~backslash & high;
  const std::uint64_t has_control = (x - ones * 0x20) & ~x & high;
  return ((has_quote | has_backslash | has_control) | (x & high)) == 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Document, Fault> run() {
    Document doc;
    skip_ws();
    if (!value(doc.root, 0, &doc)) return std::unexpected(*fault_);
    skip_ws();
    if (i_ < s_.size()) {
      fail("trailing characters", i_ + 1);
      return std::unexpected(*fault_);
    }
    if (nested_duplicate_) return std::unexpected(*nested_duplicate_);
    return doc;
  }

 private:
  bool fail(std::string_view what, std::size_t consumed) {
    fault_ = Fault{true, fmt::format("{} at {}", what, position(s_, consumed))};
    return false;
  }
  bool eof(std::string_view what) {
    return fail(fmt::format("EOF while parsing {}", what), s_.size());
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  // depth 0 is the body itself; strings are decoded at depths 0 and 1 only.
  bool value(Value& out, int depth, Document* top) {
    if (at_end()) return eof("a value");
    const std::size_t begin = i_;
    bool ok = false;
    switch (peek()) {
      case '"':
        out.kind = Kind::string;
        ok = string(depth <= 1 ? &out.text : nullptr);
        break;
      case '{':
        out.kind = Kind::object;
        ok = object(depth, top);
        break;
      case '[':
        out.kind = Kind::array;
        ok = array(depth, top);
        break;
      case 't':
        out.kind = Kind::boolean;
        ok = literal("true");
        break;
      case 'f':
        out.kind = Kind::boolean;
        ok = literal("false");
        break;
      case 'n':
        out.kind = Kind::null;
        ok = literal("null");
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          ok = number(out.kind);
        } else {
          return fail("expected value", i_ + 1);
        }
    }
    if (!ok) return false;
    out.raw = s_.substr(begin, i_ - begin);
    out.end = i_;
    return true;
  }

  bool literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return eof("a value");
      if (peek() != expected) return fail("expected ident", i_ + 1);
      ++i_;
    }
    return true;
  }

  bool number(Kind& kind) {
    kind = Kind::integer;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (peek() == '-') {
      ++i_;
      if (at_end()) return eof("a value");
      if (!digit()) return fail("invalid number", i_ + 1);
    }
    if (peek() == '0') {
      ++i_;
      if (digit()) return fail("invalid number", i_ + 1);
    } else {
      while (digit()) ++i_;
    }
    if (!at_end() && peek() == '.') {
      kind = Kind::floating;
      ++i_;
      if (at_end()) return eof("a value");
      if (!digit()) return fail("invalid number", i_ + 1);
      while (digit()) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      kind = Kind::floating;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return eof("a value");
      if (!digit()) return fail("invalid number", i_ + 1);
      while (digit()) ++i_;
    }
    return true;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return eof("a string");
      const char c = peek();
      std::uint32_t v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        return fail("invalid escape", i_ + 1);
      out = out * 16 + v;
      ++i_;
    }
    return true;
  }

  bool escape(std::string* out) {
    ++i_;  // the backslash
    if (at_end()) return eof("a string");
    const char c = peek();
    ++i_;
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point", i_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            if (at_end()) return eof("a string");
            return fail("lone leading surrogate in hex escape", i_);
          }
          i_ += 2;
          std::uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return true;
      }
      default:
        return fail("invalid escape", i_);
    }
    if (out) *out += plain;
    return true;
  }

  // One UTF-8 sequence starting at a byte >= 0x80.
  bool utf8() {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    const unsigned char lead = byte(0);
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
      extra = 1;
    else if (lead == 0xE0)
      extra = 2, lo = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEC)
      extra = 2;
    else if (lead == 0xED)
      extra = 2, hi = 0x9F;
    else if (lead >= 0xEE && lead <= 0xEF)
      extra = 2;
    else if (lead == 0xF0)
      extra = 3, lo = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3)
      extra = 3;
    else if (lead == 0xF4)
      extra = 3, hi = 0x8F;
    else
      return fail("invalid unicode code point", i_ + 1);
    for (int k = 1; k <= extra; ++k) {
      if (i_ + k >= s_.size()) return eof("a string");
      const unsigned char c = byte(k);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF))
        return fail("invalid unicode code point", i_ + k + 1);
    }
    i_ += extra + 1;
    return true;
  }

  bool string(std::string* out) {
    ++i_;  // the opening quote
    std::size_t run = i_;
    auto flush = [&] {
      if (out) out->append(s_.data() + run, i_ - run);
    };
    for (;;) {
      while (i_ + 8 <= s_.size() && plain8(s_.data() + i_)) i_ += 8;
      if (at_end()) return eof("a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        flush();
        ++i_;
        return true;
      }
      if (c == '\\') {
        flush();
        if (!escape(out)) return false;
        run = i_;
      } else if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", i_ + 1);
      } else if (c >= 0x80) {
        if (!utf8()) return false;
      } else {
        ++i_;
      }
    }
  }

  bool object(int depth, Document* top) {
    if (depth + 1 > kDepthLimit) return fail("recursion limit exceeded", i_ + 1);
    ++i_;  // '{'
    std::set<std::string> keys;
    skip_ws();
    if (at_end()) return eof("an object");
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (at_end()) return eof("an object");
      if (peek() != '"') return fail("key must be a string", i_ + 1);
      Member member;
      if (!string(&member.key)) return false;
      member.key_end = i_;
      skip_ws();
      if (at_end()) return eof("an object");
      if (peek() != ':') return fail("expected `:`", i_ + 1);
      ++i_;
      skip_ws();
      if (!value(member.value, depth + 1, nullptr)) return false;
      if (top) {
        top->members.push_back(std::move(member));
      } else if (!keys.insert(member.key).second && !nested_duplicate_) {
        nested_duplicate_ = Fault{false, fmt::format("duplicate field `{}` at {}", member.key,
                                                     position(s_, member.key_end))};
      }
      skip_ws();
      if (at_end()) return eof("an object");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!at_end() && peek() == '}') return fail("trailing comma", i_ + 1);
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return true;
      }
      return fail("expected `,` or `}`", i_ + 1);
    }
  }

  bool array(int depth, Document* top) {
    if (depth + 1 > kDepthLimit) return fail("recursion limit exceeded", i_ + 1);
    ++i_;  // '['
    skip_ws();
    if (at_end()) return eof("a list");
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Value item;
      if (!value(item, depth + 1, nullptr)) return false;
      if (top) top->items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return eof("a list");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!at_end() && peek() == ']') return fail("trailing comma", i_ + 1);
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return true;
      }
      return fail("expected `,` or `]`", i_ + 1);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::optional<Fault> fault_;
  std::optional<Fault> nested_duplicate_;
};

}  // namespace

std::expected<Document, Fault> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace json_body

namespace {

using json_body::Kind;
using json_body::Value;

struct Field {
  std::string_view name;
  bool nullable;             // null or missing means absent
  bool object_only = false;  // an addition: taken from an object body only, never counted in
                             // an array body (which keeps its length); comes after the others
};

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
    std::set<std::string_view> seen;
    std::array<bool, N> present{};
    for (auto& member : doc.members) {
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
    for (std::size_t k = 0; k < N; ++k) {
      if (!present[k] && !fields[k].nullable) {
        return std::unexpected(data_fault(fmt::format("missing field `{}` at {}", fields[k].name,
                                                      json_body::position(body, doc.root.end))));
      }
    }
    return values;
  }

  if (doc.root.kind == Kind::array) {
    const auto n = static_cast<std::size_t>(
        std::ranges::count_if(fields, [](const Field& f) { return !f.object_only; }));
    for (std::size_t k = 0; k < n && k < doc.items.size(); ++k) {
      if (auto fault = take(k, doc.items[k], fmt::format("[{}]", k)))
        return std::unexpected(std::move(*fault));
    }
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
  if (v[3] && v[3]->size() > kClientRefLimit) {
    return std::unexpected(data_fault(
        fmt::format("client_ref: longer than {} bytes ({} bytes)", kClientRefLimit, v[3]->size())));
  }
  return PrintRequest{std::move(*v[0]), std::move(*v[1]), std::move(*v[2]), std::move(v[3])};
}

std::expected<PairRequest, RequestFault> parse_pair_request(std::string_view body) {
  static constexpr std::array<Field, 2> fields{{{"app_name", false}, {"lang", true}}};
  auto values = extract(body, "PairRequest", fields);
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  return PairRequest{std::move(*v[0]), std::move(v[1])};
}

}  // namespace server
