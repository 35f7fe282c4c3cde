/*
 * Chooses the paper size and texts of a test page, then writes the page out as a one-page PDF or a
 * ZPL label. pdf_test_page and zpl_test_page both go through page_for, and the TestPage they
 * return is what test_page_pdf and test_label_zpl draw: a border, rulers on two edges and centred
 * lines shrunk to fit. PDF measures in points from the bottom-left corner and ZPL in dots from the
 * top-left, so the same layout runs upwards in one and downwards in the other.
 */
#include "testprint/test_page.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace testprint {

namespace {

// A point is 1/72 inch and an inch 25.4 mm, so 10 mm is about 28.35 points.
constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double kBorderMm = 2;       // the border's distance from the edge
constexpr double kTickMm = 10;        // a labelled mark every 10 mm
constexpr double kMajorTickMm = 3;    // its length
constexpr double kMinorTickMm = 1.5;  // the unlabelled mark half-way
constexpr config::MediaSize kA4 = {210, 297};
constexpr config::MediaSize kLabel = {100, 150};

// Helvetica's advance widths (per 1000 units of the font size) for the characters 32 to 126.
constexpr std::array<int, 95> kHelvetica = {
    278,  278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,  // ' '../
    556,  556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,  // 0..?
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // @..O
    667,  778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,  // P.._
    333,  556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,  // `..o
    556,  556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};      // p..~

// UTF-8 text in the font's WinAnsi encoding; characters it lacks become '?'.
std::string win_ansi(std::string_view text) {
  // One byte comes out per character, however long its UTF-8 form: "é" (C3 A9) gives a single '?',
  // because the loop below skips A9. text_width relies on this when it counts bytes as characters.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
      continue;
    }
    // "×" (U+00D7) and "·" (U+00B7) are in WinAnsi at their Latin-1 places.
    if (c == 0xC3 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x97) {
      out += '\xD7';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0xB7) {
      out += '\xB7';
    } else {
      out += '?';
    }
    // Skip the continuation bytes of this character.
    while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// Takes win_ansi's output, not UTF-8. "10" at size 7 is (556 + 556) * 7 / 1000 = 7.784 points.
double text_width(const std::string& encoded, double size) {
  int units = 0;
  for (char ch : encoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0xD7)
      units += 584;
    else if (c == 0xB7)
      units += 278;
    else if (c >= 32 && c < 127)
      units += kHelvetica[c - 32];
    else
      units += 556;
  }
  return units * size / 1000.0;
}

std::string pdf_string(const std::string& encoded) {
  std::string out = "(";
  for (char ch : encoded) {
    const auto c = static_cast<unsigned char>(ch);
    // Unescaped, these would end or nest the PDF string, or start an escape.
    if (ch == '(' || ch == ')' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x80) {
      // A backslash, three digits and the final null: D7 becomes \327.
      char octal[5];
      std::snprintf(octal, sizeof(octal), "\\%03o", c);
      out += octal;
    } else {
      out += ch;
    }
  }
  return out + ")";
}

// Two decimals, then the zeros and a bare point go: 100.00 gives "100", 2.50 gives "2.5". A tiny
// negative value would leave "-0", which becomes "0".
std::string num(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  std::string out = text;
  while (out.ends_with('0')) out.pop_back();
  if (out.ends_with('.')) out.pop_back();
  return out == "-0" ? "0" : out;
}

std::string size_words(double width, double length, std::string_view unit) {
  return num(width) + " \u00d7 " + num(length) + " " + std::string(unit);
}

TestPage page_for(const std::string& profile, std::optional<std::string> media,
                  const config::MediaSize& fallback, const std::string& fallback_text,
                  const config::ProfileOptions& options, bool landscape) {
  TestPage page;
  page.profile = profile;
  // A media name that media_size does not know counts as none: the fallback's size and text are
  // used together, though details still shows the name.
  std::optional<config::MediaSize> size = media ? config::media_size(*media) : std::nullopt;
  const config::MediaSize used = size.value_or(fallback);
  page.size_text = size ? config::media_label(*media) : fallback_text;
  const std::string in_mm = size_words(used.width_mm, used.length_mm, "mm");
  // Left empty when it would repeat size_text, as with the "100 × 150 mm" fallback, so the page
  // does not print the same line twice.
  if (page.size_text != in_mm) page.size_mm = in_mm;
  // Landscape puts the longer side across, so A4 becomes 297 by 210; a size that is already wider
  // than long stays as it is.
  page.width_mm = landscape ? std::max(used.width_mm, used.length_mm) : used.width_mm;
  page.length_mm = landscape ? std::min(used.width_mm, used.length_mm) : used.length_mm;
  std::vector<std::string> parts;
  // The media part is there in every case, so with only an orientation set the line reads "printer
  // default · landscape".
  parts.push_back(options.media.value_or(media ? *media : "printer default"));
  if (options.scaling) parts.push_back("scaling " + *options.scaling);
  if (options.orientation) parts.push_back(*options.orientation);
  for (const auto& part : parts) page.details += (page.details.empty() ? "" : " \u00b7 ") + part;
  return page;
}

}  // namespace

TestPage pdf_test_page(const std::string& profile, const config::ProfileOptions& options,
                       const std::optional<std::string>& default_media) {
  const std::optional<std::string> media = options.media ? options.media : default_media;
  return page_for(profile, media, kA4, "A4", options, options.orientation == "landscape");
}

TestPage zpl_test_page(const std::string& profile, const config::ProfileOptions& options) {
  // No default media and no landscape here: without options.media the label is 100 by 150 mm, and
  // a known size keeps its sides as given.
  TestPage page = page_for(profile, options.media, kLabel, "100 \u00d7 150 mm", options, false);
  page.details = options.media.value_or("ZPL") + " \u00b7 203 dpi";
  return page;
}

std::string test_page_pdf(const TestPage& page) {
  // A4 gives 595.28 by 841.89 points.
  const double w = page.width_mm * kPointsPerMm;
  const double h = page.length_mm * kPointsPerMm;
  const double mm = kPointsPerMm;
  // Black for fill and stroke and a half-point line, set once for everything drawn after it.
  std::string draw = "0 g 0 G 0.5 w\n";
  // The border, 2 mm inside every edge.
  draw += num(kBorderMm * mm) + " " + num(kBorderMm * mm) + " " + num(w - 2 * kBorderMm * mm) +
          " " + num(h - 2 * kBorderMm * mm) + " re S\n";

  std::string labels;
  // x is the middle of the text when centred, else its left end; y is the baseline. Each text has
  // its own BT and ET, so Td counts from the page's corner and not from the text before.
  auto text_at = [&](const std::string& utf8, double size, double x, double y, bool centred) {
    const std::string encoded = win_ansi(utf8);
    const double left = centred ? x - text_width(encoded, size) / 2 : x;
    labels += "BT /F1 " + num(size) + " Tf " + num(left) + " " + num(y) + " Td " +
              pdf_string(encoded) + " Tj ET\n";
  };
  // Rulers along the bottom and left edges, measured from the paper's edge: a label that was
  // scaled shows it at once against a real ruler.
  const double label_size = std::clamp(std::min(w, h) / 40, 4.0, 7.0);
  // Marks at 5, 10, 15 mm and so on, ending before the border: 205 is the last on a 210 mm page.
  // These steps are exact in a double, so fmod can be compared with 0.
  for (double at = kTickMm / 2; at < page.width_mm - kBorderMm; at += kTickMm / 2) {
    const bool major = std::fmod(at, kTickMm) == 0;
    const double len = (major ? kMajorTickMm : kMinorTickMm) * mm;
    draw += num(at * mm) + " " + num(kBorderMm * mm) + " m " + num(at * mm) + " " +
            num(kBorderMm * mm + len) + " l S\n";
    // A number needs more than 4 mm left to the edge: on a 103 mm page the mark at 100 stays
    // unlabelled.
    if (major && at + 4 < page.width_mm)
      text_at(num(at), label_size, at * mm, kBorderMm * mm + len + 1.5, true);
  }
  for (double at = kTickMm / 2; at < page.length_mm - kBorderMm; at += kTickMm / 2) {
    const bool major = std::fmod(at, kTickMm) == 0;
    const double len = (major ? kMajorTickMm : kMinorTickMm) * mm;
    draw += num(kBorderMm * mm) + " " + num(at * mm) + " m " + num(kBorderMm * mm + len) + " " +
            num(at * mm) + " l S\n";
    // The baseline goes a third of the size below the mark, which puts the digits about level with
    // it.
    if (major && at + 4 < page.length_mm)
      text_at(num(at), label_size, kBorderMm * mm + len + 1.5, at * mm - label_size / 3, false);
  }

  // The size, large, in the middle; under it the rest, smaller. Each line fits the page.
  const double room = w * 0.75;
  // Width grows in step with size, so the width at size 1 gives the largest size that fits. Empty
  // text has no width and keeps the wanted size, which avoids a division by zero.
  auto fitted = [&](const std::string& utf8, double wanted) {
    const double at_one = text_width(win_ansi(utf8), 1);
    return at_one > 0 ? std::min(wanted, room / at_one) : wanted;
  };
  // On A4 the wanted size is 595.28 / 6 = 99.2. The other lines take theirs from this one, so a
  // long size text shrinks them too.
  const double big = fitted(page.size_text, std::min(w, h) / 6);
  std::vector<std::pair<std::string, double>> lines = {{page.size_text, big}};
  if (!page.size_mm.empty()) lines.emplace_back(page.size_mm, fitted(page.size_mm, big / 2));
  lines.emplace_back(page.profile, fitted(page.profile, big / 2));
  lines.emplace_back(page.details, fitted(page.details, big / 3));
  lines.emplace_back("Print Agent test page", fitted("Print Agent test page", big / 3));
  double total = 0;
  for (const auto& [text, size] : lines) total += size * 1.4;
  // The top of the block, centred on the page. Each line takes 1.4 times its size: a single line
  // of size 10 runs from h/2 + 7 to h/2 - 7, with its baseline at h/2 - 4.
  double y = h / 2 + total / 2;
  for (const auto& [text, size] : lines) {
    y -= size * 1.4;
    text_at(text, size, w / 2, y + size * 0.3, true);
  }
  const std::string content = draw + labels;

  // An object's number is its place here plus one, and references such as "5 0 R" depend on that
  // order. The stream's length is in bytes and includes the newline that ends content.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(w) + " " + num(h) +
          "] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  // The bytes above 127 in the second line mark the file as binary for programs that would
  // otherwise treat it as text.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The xref table needs each object's byte offset from the start of the file, so nothing may be
    // inserted before an object once this is taken.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The count includes entry 0, the head of the free list, so five objects make six entries.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[24];
    // An entry must be exactly 20 bytes, which is why a space stands before the newline.
    std::snprintf(entry, sizeof(entry), "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string test_label_zpl(const TestPage& page, int dots_per_mm) {
  // With 8 dots per mm, a 100 by 150 mm label is 800 by 1200 dots and its border starts 16 dots
  // in.
  const auto dots = [&](double mm) { return static_cast<int>(std::lround(mm * dots_per_mm)); };
  // ZPL takes ^ and ~ as commands wherever they stand.
  const auto field = [](std::string text) {
    std::ranges::replace(text, '^', '?');
    std::ranges::replace(text, '~', '?');
    return text;
  };
  const int w = dots(page.width_mm);
  const int h = dots(page.length_mm);
  const int inset = dots(kBorderMm);
  const int line = std::max(2, dots_per_mm / 4);
  // ^CI28 makes the printer read field text as UTF-8, which the profile name may need: it is not
  // passed through ascii.
  std::string zpl =
      "^XA\n^CI28\n^PW" + std::to_string(w) + "\n^LL" + std::to_string(h) + "\n^LH0,0\n";
  // A box as thick as it is wide or high comes out solid; the ruler marks are drawn that way.
  auto box = [&](int x, int y, int bw, int bh, int thickness) {
    zpl += "^FO" + std::to_string(x) + "," + std::to_string(y) + "^GB" + std::to_string(bw) + "," +
           std::to_string(bh) + "," + std::to_string(thickness) + "^FS\n";
  };
  auto text = [&](int x, int y, int width, int size, const std::string& words) {
    zpl += "^FO" + std::to_string(x) + "," + std::to_string(y) + "^A0N," + std::to_string(size) +
           "," + std::to_string(size);
    // A width centres the words on one line within it; 0 leaves them starting at x.
    if (width > 0) zpl += "^FB" + std::to_string(width) + ",1,0,C,0";
    zpl += "^FD" + field(words) + "^FS\n";
  };
  box(inset, inset, w - 2 * inset, h - 2 * inset, line);
  // Rulers from the label's top-left corner, along the top and left edges.
  const int label = std::max(12, dots_per_mm * 2);
  for (double at = kTickMm / 2; at < page.width_mm - kBorderMm; at += kTickMm / 2) {
    const bool major = std::fmod(at, kTickMm) == 0;
    const int len = dots(major ? kMajorTickMm : kMinorTickMm);
    box(dots(at), inset, line, len, line);
    // The text block is two label sizes wide and starts one to the left, so the number is centred:
    // at 8 dots per mm, the mark at 80 has its block from 64 to 96.
    if (major && at + 4 < page.width_mm)
      text(dots(at) - label, inset + len + 4, label * 2, label, num(at));
  }
  for (double at = kTickMm / 2; at < page.length_mm - kBorderMm; at += kTickMm / 2) {
    const bool major = std::fmod(at, kTickMm) == 0;
    const int len = dots(major ? kMajorTickMm : kMinorTickMm);
    box(inset, dots(at), len, line, line);
    // ^FO places the top of the text, so half its height is taken off to centre it on the mark.
    if (major && at + 4 < page.length_mm)
      text(inset + len + 4, dots(at) - label / 2, 0, label, num(at));
  }
  // Font 0 at these sizes takes about 0.55 of its height per character.
  const int room = w * 3 / 4;
  // "100 x 150 mm" has 12 characters: with 600 dots of room, 600 / (12 * 0.55) gives 90 in place
  // of the wanted 133. Empty words count as one character to avoid dividing by zero, and the
  // ruler's text size is the lower limit.
  auto fitted = [&](const std::string& words, int wanted) {
    const int per_char = std::max<int>(1, static_cast<int>(words.size()));
    return std::max(label, std::min(wanted, static_cast<int>(room / (per_char * 0.55))));
  };
  auto ascii = [](std::string words) {
    // The label fonts may lack "×" and "·": the plain letters read the same.
    for (auto [from, to] :
         {std::pair<std::string_view, std::string_view>{"\u00d7", "x"}, {"\u00b7", "-"}}) {
      // Searching from the start again still ends, since neither replacement contains what is
      // searched for.
      for (size_t at = words.find(from); at != std::string::npos; at = words.find(from))
        words.replace(at, from.size(), to);
    }
    return words;
  };
  // Measured after ascii, because fitted counts bytes and "×" takes two.
  const int big = fitted(ascii(page.size_text), std::min(w, h) / 6);
  std::vector<std::pair<std::string, int>> lines = {{ascii(page.size_text), big}};
  if (!page.size_mm.empty())
    lines.emplace_back(ascii(page.size_mm), fitted(ascii(page.size_mm), big / 2));
  lines.emplace_back(page.profile, fitted(page.profile, big / 2));
  lines.emplace_back(ascii(page.details), fitted(ascii(page.details), big / 3));
  lines.emplace_back("Print Agent test label", fitted("Print Agent test label", big / 3));
  int total = 0;
  // The same rounded-down step as in the drawing loop, so the total matches the height really
  // used: size 90 takes 126 dots.
  for (const auto& [words, size] : lines) total += size * 14 / 10;
  int y = h / 2 - total / 2;
  for (const auto& [words, size] : lines) {
    // Starting at 0 with the full label width centres each line on the label.
    text(0, y, w, size, words);
    y += size * 14 / 10;
  }
  zpl += "^XZ\n";
  return zpl;
}

}  // namespace testprint
