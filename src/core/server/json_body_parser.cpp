/*
 * A recursive-descent JSON parser over a text it does not copy. One offset moves forward through
 * the text; value looks at the next byte and hands over to the method for that kind, and object
 * and array call value again for their contents. Each method returns false once a fault is stored,
 * and the callers pass that straight up to run. Only the root and its direct members or items
 * reach the Document; anything deeper is checked and dropped.
 */
#include "server/json_body_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

#include "base/text.hpp"

namespace server {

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

// Bounds the recursion of value, object and array, and with it the stack: 128 nested containers
// pass, the 129th is a fault.
constexpr int kDepthLimit = 128;

// True when none of the eight bytes is '"', '\', a control character or a non-ASCII byte.
inline bool plain8(const char* p) {
  std::uint64_t x;
  // memcpy reads from any address, where a cast pointer would need alignment. The caller has to
  // make sure that eight bytes are there.
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  // The xor turns each matching byte into zero, so the search for a character becomes a search for
  // a zero byte.
  const std::uint64_t quote = x ^ (ones * '"');
  const std::uint64_t backslash = x ^ (ones * '\\');
  // Subtracting 1 sets the top bit of a zero byte: 0x22 xor 0x22 is 0, and 0 - 1 gives 0xFF. A
  // borrow may mark a neighbour falsely, but only next to a real match, so the yes or no stays
  // right whatever the byte order.
  const std::uint64_t has_quote = (quote - ones) & ~quote & high;
  const std::uint64_t has_backslash = (backslash - ones) & ~backslash & high;
  // The same idea with 0x20: a byte below it borrows and gets its top bit set. Bytes from 0x80 up
  // are masked out by ~x and caught by x & high below.
  const std::uint64_t has_control = (x - ones * 0x20) & ~x & high;
  return ((has_quote | has_backslash | has_control) | (x & high)) == 0;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which escape ensures. U+00E9 takes the
// second branch and becomes C3 A9.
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
    // fault_ can be dereferenced because every false return goes through fail.
    if (!value(doc.root, 0, &doc)) return std::unexpected(*fault_);
    skip_ws();
    if (i_ < s_.size()) {
      fail("trailing characters", i_ + 1);
      return std::unexpected(*fault_);
    }
    // Looked at last, so a syntax error anywhere in the text wins over a nested duplicate.
    // Duplicates among the root's own members are left in the document for the caller.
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
  // Needs a check of at_end first; it does no bounds check itself.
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
        // Without a target the string is checked just as strictly, but nothing is stored.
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
    // A view into the caller's text, quotes and brackets included. The end set next is one past
    // the last byte, the count that position expects.
    out.raw = s_.substr(begin, i_ - begin);
    out.end = i_;
    return true;
  }

  // Does not look at what follows the word: in "nullx" the x is left for the caller, which reports
  // it.
  bool literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return eof("a value");
      if (peek() != expected) return fail("expected ident", i_ + 1);
      ++i_;
    }
    return true;
  }

  // Checks the form and tells integer from floating, but converts nothing, so no number is too
  // large. Starts at a '-' or a digit, as value has made sure.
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
      // A leading zero has to stand alone: 0 and 0.5 pass, 01 does not.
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
      // Four digits fill 16 bits at most, so this can't overflow: "00e9" gives 0, 0, 0xE, 0xE9.
      out = out * 16 + v;
      ++i_;
    }
    return true;
  }

  // Starts at the backslash and ends after the whole escape, both halves of a surrogate pair
  // included. A null out still checks everything.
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
        // A trailing surrogate is valid only as the second half of a pair, which is read further
        // down.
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
          // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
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
    const base::Utf8Sequence sequence = base::decode_utf8(s_, i_);
    if (!sequence.valid) {
      // An invalid sequence that reaches the end of the text is reported as cut off, not as a bad
      // code point.
      if (i_ + sequence.length >= s_.size()) return eof("a string");
      return fail("invalid unicode code point", i_ + sequence.length + 1);
    }
    i_ += sequence.length;
    return true;
  }

  bool string(std::string* out) {
    ++i_;  // the opening quote
    // The bytes from run to i_ are accepted but not yet copied. They are appended in one go before
    // an escape and at the closing quote, so a long plain string costs a single copy.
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
        // The escape has written its own character, so the next run starts behind it.
        run = i_;
      } else if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", i_ + 1);
      } else if (c >= 0x80) {
        if (!utf8()) return false;
      } else {
        // A plain byte that shares its block of eight with a special one, or lies in the last few
        // bytes of the text; the fast loop is tried again after it.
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
      // The null document keeps the contents of nested containers out of the root's lists.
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
        // Only a closing brace is caught here; the end of the text is left to the check at the top
        // of the loop.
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
        // If the text ends after the comma, the next call of value reports it.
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
  // Offset of the next unread byte; it never passes the end of the text.
  std::size_t i_ = 0;
  std::optional<Fault> fault_;
  std::optional<Fault> nested_duplicate_;
};

}  // namespace

// The raw views in the result point into text, which therefore has to outlive the Document.
std::expected<Document, Fault> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace json_body

}  // namespace server
