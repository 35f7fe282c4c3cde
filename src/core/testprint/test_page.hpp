// The one-page test a person prints from the settings window to see how a profile's labels meet
// the paper: a border 2 mm inside the edge, a ruler with a mark every 10 mm along two edges, the
// size in the middle and the profile's name. A PDF for PDF profiles, a ZPL label for raw ones.
#pragma once

#include <optional>
#include <string>

#include "config/profile_options.hpp"

namespace testprint {

struct TestPage {
  std::string profile;
  double width_mm = 0;  // the page as drawn: landscape pages are wider than long
  double length_mm = 0;
  std::string size_text;  // "100 × 150 mm", "A4"
  std::string size_mm;    // "210 × 297 mm" where size_text is a name or in inches, else empty
  std::string details;    // the options in force: "Custom.100x150mm · fit · landscape"
};

// The page for a PDF profile: the options' media, else the printer's default media, else A4.
TestPage pdf_test_page(const std::string& profile, const config::ProfileOptions& options,
                       const std::optional<std::string>& default_media);
// The label for a ZPL profile: the options' media when it is set (lp applies none of the
// options to raw jobs; the label carries its size itself), else 100 × 150 mm.
TestPage zpl_test_page(const std::string& profile, const config::ProfileOptions& options);

// A one-page PDF 1.4 with vector lines and Helvetica text, the page exactly the size asked.
std::string test_page_pdf(const TestPage& page);
// A ZPL label (^PW and ^LL the size asked) at `dots_per_mm` (8: 203 dpi).
std::string test_label_zpl(const TestPage& page, int dots_per_mm = 8);

}  // namespace testprint
