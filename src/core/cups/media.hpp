// The media sizes a printer takes, as CUPS lists them for the destination (media-supported and
// media-default): what the settings window offers for a profile's labels.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_strict.hpp"

namespace cups {

struct Media {
  std::string name;   // the CUPS (PWG) name lp takes: "iso_a4_210x297mm"
  std::string label;  // as people know it: "A4", "4 × 6 in", "100 × 150 mm"
  double width_mm = 0;
  double length_mm = 0;

  bool operator==(const Media&) const = default;
};

struct PrinterMedia {
  std::optional<std::string> default_media;  // what the printer uses when a job names none
  std::vector<Media> media;  // in CUPS's order; sizes CUPS can't measure and ranges left out
};

// One Get-Printer-Attributes round trip, bounded by `limit` and ended early by `stop`. An unknown
// printer is an error that names it.
Result<PrinterMedia> printer_media(const std::string& printer,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5),
                                   std::stop_token stop = {});

// {"default":…|null,"media":[{"name":…,"label":…,"width_mm":…,"length_mm":…}]}
ordered_json printer_media_to_json(const PrinterMedia& media);

}  // namespace cups
