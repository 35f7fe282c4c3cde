/*
 * Scans lp's output for the printer's name, a dash and digits, and returns the first number that
 * fits. For printer "office", "request id is Office-42" matches at offset 14 and its digits start
 * at 21.
 */
#include "cups/request_id.hpp"

#include <charconv>

namespace cups {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that continue a printer name, so a match after one is the tail of a longer name.
bool continues_name(char c) {
  return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z') || c == '_' || c == '-' || c == '.';
}

}  // namespace

std::optional<int> parse_request_id(std::string_view out, std::string_view printer) {
  if (printer.empty()) return std::nullopt;
  // The bound guarantees at least one character after the dash.
  for (size_t at = 0; at + printer.size() + 1 < out.size(); ++at) {
    if (out[at + printer.size()] != '-' || !same_name(out.substr(at, printer.size()), printer))
      continue;
    // Without this, "Office" would match inside "Back-Office-42".
    if (at > 0 && continues_name(out[at - 1])) continue;
    const size_t digits = at + printer.size() + 1;
    size_t end = digits;
    while (end < out.size() && is_digit(out[end])) ++end;
    if (end == digits) continue;
    int id = 0;
    const auto [ptr, ec] = std::from_chars(out.data() + digits, out.data() + end, id);
    // Zero, or a number too large for int, is passed over and the scan goes on.
    if (ec == std::errc() && id > 0) return id;
  }
  return std::nullopt;
}

}  // namespace cups
