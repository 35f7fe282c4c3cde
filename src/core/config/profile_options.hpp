// How a print profile's PDF labels meet the paper: the media size, the scaling and the
// orientation, each optional, turned into lp's "-o" options. Raw (ZPL) jobs carry their own size
// and take none of them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_strict.hpp"

namespace config {

struct ProfileOptions {
  std::optional<std::string> media;        // a CUPS media name, or "Custom.<w>x<h>mm" (or "in")
  std::optional<std::string> scaling;      // auto, fit, fill or none
  std::optional<std::string> orientation;  // portrait or landscape

  bool empty() const { return !media && !scaling && !orientation; }
  bool operator==(const ProfileOptions&) const = default;
};

using ProfileOptionsMap = std::map<std::string, ProfileOptions>;  // profile id -> options

// A media size in millimetres.
struct MediaSize {
  double width_mm = 0;
  double length_mm = 0;
};

// The size a media name stands for: PWG names ("iso_a4_210x297mm", "na_index-4x6_4x6in"), the
// names people and PPDs use ("A4", "Letter", "4x6") and custom sizes ("Custom.100x150mm"); none
// for a name CUPS doesn't know.
std::optional<MediaSize> media_size(std::string_view name);
// The name as people know it: "A4", "Letter", "4 × 6 in", "100 × 150 mm"; the name itself when
// it is unknown.
std::string media_label(std::string_view name);

// Custom sizes people may ask for, each side in millimetres.
inline constexpr double kMinCustomMm = 10;
inline constexpr double kMaxCustomMm = 1000;

// The options object of one profile: every field optional (null is absent), unknown fields and
// bad values refused with a text that names the profile and the field.
Result<ProfileOptions> profile_options_from_json(const std::string& profile,
                                                 const ordered_json& value);
// Only the fields that are set, in the order media, scaling, orientation.
ordered_json profile_options_to_json(const ProfileOptions& options);

// lp's "-o" values for a PDF job of the profile, in the order media, scaling, orientation;
// none for a profile without options.
std::vector<std::string> lp_options(const ProfileOptions& options);
std::vector<std::string> lp_options(const ProfileOptionsMap& options, const std::string& profile);

}  // namespace config
