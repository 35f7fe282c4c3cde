// The two strict JSON readers, checked against each other: the request-body parser (our own,
// fast) and nlohmann behind parse_json_strict (settings, cloud answers). They must agree on what
// is well-formed JSON, and the strings a print or pairing body yields must be the ones nlohmann
// decodes. Deeper than the body parser's nesting limit, only "no crash" is asked.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_strict.hpp"
#include "server/json_body.hpp"

namespace {

[[noreturn]] void disagree() { std::abort(); }

void check_fields(const ordered_json& value,
                  const std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  if (!value.is_object()) return;  // the array form: positions, not names
  for (const auto& [name, decoded] : fields) {
    if (decoded == nullptr) continue;
    // With a key given twice nlohmann keeps one of them; the body parser refuses the body.
    auto it = value.find(name);
    if (it == value.end() || !it->is_string() || it->get<std::string>() != *decoded) disagree();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = server::json_body::parse(text);
  auto strict = parse_json_strict(text);
  if (strict) (void)dump_compact(*strict), (void)dump_pretty(*strict);

  const bool too_deep = !body && body.error().description.starts_with("recursion limit exceeded");
  // nlohmann skips a leading byte order mark (request bodies have none) and refuses numbers past
  // a double's range (1e400), which the body parser passes on as numbers: the field rules refuse
  // any number where a string is expected.
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  const bool huge_number =
      !strict && strict.error().description.find("out_of_range.406") != std::string::npos;
  if (!too_deep && !bom && !huge_number) {
    const bool body_well_formed = body || !body.error().syntax;
    const bool strict_well_formed = strict || strict.error().kind == JsonFault::Kind::duplicate_key;
    if (body_well_formed != strict_well_formed) disagree();
  }

  auto print = server::parse_print_request(text);
  auto pair = server::parse_pair_request(text);
  if (strict) {
    if (print)
      check_fields(
          *strict,
          {{"profile_id", &print->profile_id}, {"format", &print->format}, {"data", &print->data}});
    if (pair)
      check_fields(*strict,
                   {{"app_name", &pair->app_name}, {"lang", pair->lang ? &*pair->lang : nullptr}});
  }
  return 0;
}
