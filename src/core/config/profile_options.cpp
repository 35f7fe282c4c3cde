/*
 * Checks a profile's print options on their way in from JSON and turns them into JSON, lp
 * arguments or readable sizes on the way out. profile_options_from_json first gathers the fields,
 * then holds each to its rule: media to CUPS's tables or the custom-size grammar, the other two to
 * fixed lists. media_size and media_label read a name through the same helpers, custom_size and
 * then known_media. lp_options checks nothing again and passes the strings on as they stand, so it
 * relies on values that went through the parser.
 */
#include "config/profile_options.hpp"

#include <cups/cups.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

namespace config {

namespace {

// These words go to lp unchanged as the print-scaling value, so a new one must be a word lp
// understands. The order shows only in the error text.
constexpr std::array kScalings = {std::string_view("auto"), std::string_view("fit"),
                                  std::string_view("fill"), std::string_view("none")};
constexpr std::array kOrientations = {std::string_view("portrait"), std::string_view("landscape")};
constexpr std::size_t kMaxMediaName = 64;
constexpr double kMmPerInch = 25.4;

// The string views point into the name given to custom_size, so a CustomSize must not outlive that
// string.
struct CustomSize {
  double width = 0;   // in `unit`
  double length = 0;  // in `unit`
  std::string_view width_text, length_text, unit;
};

// "12", "12.5", "101.60": at most 4 digits before the point and 2 after.
std::optional<double> plain_number(std::string_view text) {
  // Without a point, `point` is npos and substr takes the whole text.
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  auto digits = [](std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || whole.size() > 4 || !digits(whole)) return std::nullopt;
  // Tests for the point itself, not just for an empty fraction: "12" passes while "12." is
  // refused.
  if (point != std::string_view::npos &&
      (fraction.empty() || fraction.size() > 2 || !digits(fraction)))
    return std::nullopt;
  // from_chars reads '.' as the decimal point in any locale. The digit tests above matter because
  // it would also accept "-5" or "1e3".
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "Custom.<w>x<h>mm" or "Custom.<w>x<h>in", as lp and the PPDs write custom sizes.
std::optional<CustomSize> custom_size(std::string_view name) {
  constexpr std::string_view prefix = "Custom.";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  // Guards the subtraction below: with fewer than two characters size() - 2 would wrap around and
  // substr would throw.
  if (rest.size() < 2) return std::nullopt;
  const std::string_view unit = rest.substr(rest.size() - 2);
  if (unit != "mm" && unit != "in") return std::nullopt;
  rest.remove_suffix(2);
  // Splits at the first 'x'. In "Custom.10x20x30mm" the length becomes "20x30", which plain_number
  // refuses.
  const size_t x = rest.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto width = plain_number(rest.substr(0, x));
  auto length = plain_number(rest.substr(x + 1));
  if (!width || !length) return std::nullopt;
  return CustomSize{*width, *length, rest.substr(0, x), rest.substr(x + 1), unit};
}

// 4 x 6 in becomes 101.6 x 152.4 mm.
MediaSize in_mm(const CustomSize& size) {
  const double factor = size.unit == "in" ? kMmPerInch : 1.0;
  return {size.width * factor, size.length * factor};
}

// libcups' tables: PWG self-describing names first, then PPD and legacy names.
const pwg_media_t* known_media(std::string_view name) {
  // The libcups lookups need a terminated C string, which a string_view doesn't promise. The
  // result belongs to libcups: don't free it, and use it before the next lookup, as libcups may
  // answer from a buffer it reuses.
  const std::string text(name);
  if (const pwg_media_t* media = pwgMediaForPWG(text.c_str())) return media;
  if (const pwg_media_t* media = pwgMediaForPPD(text.c_str())) return media;
  return pwgMediaForLegacy(text.c_str());
}

// "4", "8.5", "101.6": at most `decimals` places, no trailing zeros.
std::string number_text(double value, int decimals) {
  // Rounds before splitting, so carries come out right: 3.999 with 2 decimals gives 400 and then
  // "4". Negative values don't occur: plain_number takes none, and media_label turns away table
  // sizes of 0 or less.
  const double scale = std::pow(10.0, decimals);
  const long long scaled = std::llround(value * scale);
  std::string text = std::to_string(scaled / static_cast<long long>(scale));
  long long fraction = scaled % static_cast<long long>(scale);
  if (fraction == 0) return text;
  std::string digits = std::to_string(fraction);
  // Restores zeros lost in the conversion: 8.05 gives 805, fraction 5, padded to "05". For 8.5 the
  // fraction is "50" and the loop below trims it to "5"; it stops because the fraction isn't 0.
  digits.insert(0, static_cast<size_t>(decimals) - digits.size(), '0');
  while (digits.ends_with('0')) digits.pop_back();
  return text + "." + digits;
}

// The text is for display and may round: 100.25 mm is shown as 100.3.
std::string dimensions(double width, double length, std::string_view unit) {
  const int decimals = unit == "in" ? 2 : 1;
  return number_text(width, decimals) + " \u00d7 " + number_text(length, decimals) + " " +
         std::string(unit);
}

// A name people say ("A4", "Letter", "EnvDL"), not a size written out ("4x6", "100x150mm").
bool is_word_name(std::string_view name) {
  // The cast is needed because isalpha is undefined for negative char values, which non-ASCII
  // bytes can be.
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  // "w288h432": a size in points, as some PPDs name theirs.
  return !(name.size() > 1 && name.front() == 'w' &&
           std::isdigit(static_cast<unsigned char>(name[1])));
}

// An empty name passes this test, so check_media rules it out separately.
bool lp_safe(std::string_view name) {
  // lp splits its "-o" values at blanks and commas: only these characters stay one name.
  return std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// Success holding no string means null, which the caller stores as an unset option; a failure
// means a wrong type.
Result<std::optional<std::string>> option_text(const std::string& where,
                                               const ordered_json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(where + ": expected a string");
  return std::optional<std::string>(value.get<std::string>());
}

// The length and character test comes first and covers custom sizes too, so whatever passes stays
// one word on lp's command line.
Result<void> check_media(const std::string& where, const std::string& media) {
  if (media.empty() || media.size() > kMaxMediaName || !lp_safe(media))
    return fail(where + ": \"" + media +
                "\" is not a media name (letters, digits, '.', '_' and '-', at most 64)");
  // A name with this prefix is settled here and never reaches the CUPS tables, so a malformed
  // custom size gets the text that explains the format.
  if (media.starts_with("Custom.")) {
    auto custom = custom_size(media);
    // The limits are inclusive and apply after conversion to millimetres: 0.5 in is 12.7 mm and
    // fits, 0.3 in is 7.62 mm and doesn't, 40 in is 1016 mm and is too long.
    const auto fits = [](double mm) { return mm >= kMinCustomMm && mm <= kMaxCustomMm; };
    if (!custom || !fits(in_mm(*custom).width_mm) || !fits(in_mm(*custom).length_mm))
      return fail(where + ": \"" + media +
                  "\" is not a custom size: write Custom.<width>x<length>mm (or in), each side "
                  "10 to 1000 mm, for example Custom.100x150mm");
    return {};
  }
  if (!known_media(media))
    return fail(where + ": \"" + media +
                "\" is not a media size CUPS knows; use one the printer lists (for example "
                "iso_a4_210x297mm, A4 or na_index-4x6_4x6in) or Custom.<width>x<length>mm");
  return {};
}

template <std::size_t N>
Result<void> check_choice(const std::string& where, const std::string& value,
                          const std::array<std::string_view, N>& choices) {
  // The match is exact, including case: "Fit" is refused where "fit" passes.
  if (std::ranges::find(choices, value) != choices.end()) return {};
  std::string list;
  for (auto choice : choices) list += (list.empty() ? "" : ", ") + std::string(choice);
  return fail(where + ": \"" + value + "\" is not one of " + list);
}

}  // namespace

// Doesn't apply the custom-size limits; check_media does that.
std::optional<MediaSize> media_size(std::string_view name) {
  if (auto custom = custom_size(name)) return in_mm(*custom);
  const pwg_media_t* media = known_media(name);
  if (media == nullptr || media->width <= 0 || media->length <= 0) return std::nullopt;
  // libcups counts in hundredths of a millimetre: 21000 is 210 mm.
  return MediaSize{media->width / 100.0, media->length / 100.0};
}

// Custom sizes keep the unit they were written in. Otherwise a PPD name that reads as a word wins,
// so iso_a4_210x297mm shows as "A4", and the remaining names are shown by their dimensions.
std::string media_label(std::string_view name) {
  if (auto custom = custom_size(name))
    return dimensions(custom->width, custom->length, custom->unit);
  const pwg_media_t* media = known_media(name);
  if (media == nullptr || media->width <= 0 || media->length <= 0) return std::string(name);
  if (media->ppd != nullptr && is_word_name(media->ppd)) return media->ppd;
  // PWG names end in their own unit ("…_4x6in", "…_100x150mm").
  const std::string_view pwg = media->pwg != nullptr ? media->pwg : "";
  // An inch is 2540 hundredths of a millimetre, so a width of 10160 is shown as 4.
  if (pwg.ends_with("in")) return dimensions(media->width / 2540.0, media->length / 2540.0, "in");
  return dimensions(media->width / 100.0, media->length / 100.0, "mm");
}

Result<ProfileOptions> profile_options_from_json(const std::string& profile,
                                                 const ordered_json& value) {
  const std::string where = "profile_options." + profile;
  if (!value.is_object()) return fail(where + ": expected an object");
  ProfileOptions options;
  for (const auto& [key, field] : value.items()) {
    const std::string at = where + "." + key;
    // Points at the member the key fills, so the type check and the assignment are written once
    // for all three. A new option needs a branch here, a check below, and a line in both the JSON
    // and the lp output.
    std::optional<std::string>* slot = key == "media"         ? &options.media
                                       : key == "scaling"     ? &options.scaling
                                       : key == "orientation" ? &options.orientation
                                                              : nullptr;
    if (slot == nullptr)
      return fail(where + ": unknown option `" + key + "` (known: media, scaling, orientation)");
    auto text = option_text(at, field);
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text);
  }
  // Values are checked after the loop in a fixed order, so which of several bad ones is reported
  // doesn't depend on the order of the keys. Unknown keys and wrong types are reported before
  // these.
  if (options.media) {
    if (auto ok = check_media(where + ".media", *options.media); !ok)
      return std::unexpected(ok.error());
  }
  if (options.scaling) {
    if (auto ok = check_choice(where + ".scaling", *options.scaling, kScalings); !ok)
      return std::unexpected(ok.error());
  }
  if (options.orientation) {
    if (auto ok = check_choice(where + ".orientation", *options.orientation, kOrientations); !ok)
      return std::unexpected(ok.error());
  }
  return options;
}

// With nothing set the result is {}, not null, which profile_options_from_json would refuse.
ordered_json profile_options_to_json(const ProfileOptions& options) {
  ordered_json out = ordered_json::object();
  if (options.media) out["media"] = *options.media;
  if (options.scaling) out["scaling"] = *options.scaling;
  if (options.orientation) out["orientation"] = *options.orientation;
  return out;
}

// Each string is a bare value such as "media=A4", without the "-o" itself. Any orientation but
// "landscape" comes out as 3, which is right only because check_choice lets nothing but the two
// words through.
std::vector<std::string> lp_options(const ProfileOptions& options) {
  std::vector<std::string> out;
  if (options.media) out.push_back("media=" + *options.media);
  if (options.scaling) out.push_back("print-scaling=" + *options.scaling);
  // IPP's orientation-requested: 3 portrait, 4 landscape.
  if (options.orientation)
    out.push_back(std::string("orientation-requested=") +
                  (*options.orientation == "landscape" ? "4" : "3"));
  return out;
}

// An unknown profile and one with empty options give the same empty list, so callers needn't tell
// them apart.
std::vector<std::string> lp_options(const ProfileOptionsMap& options, const std::string& profile) {
  auto found = options.find(profile);
  return found == options.end() ? std::vector<std::string>{} : lp_options(found->second);
}

}  // namespace config
