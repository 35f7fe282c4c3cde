// The test page: a PDF that poppler reads without a complaint at exactly the size asked, and a
// ZPL label of the same content.
#include "testprint/test_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "base/process.hpp"
#include "temp_dir.hpp"

namespace {

using config::ProfileOptions;

// Every xref entry points at its "N 0 obj", and startxref at the table.
void expect_sound_structure(const std::string& pdf) {
  // The search takes in the newline before the keyword so that it cannot match inside `startxref`.
  // Adding 1 steps over that newline to the offset of the `x`, which is what startxref must hold.
  const size_t xref = pdf.rfind("\nxref\n") + 1;
  const size_t start = pdf.find("startxref\n") + 10;
  // stoul stops at the first character that is not a digit, so the `%%EOF` after the number does
  // no harm. A failed assert leaves this helper only, and the calling test goes on.
  ASSERT_EQ(std::stoul(pdf.substr(start)), xref);
  std::istringstream table(pdf.substr(xref));
  std::string line;
  std::getline(table, line);  // "xref"
  std::getline(table, line);  // "0 N"
  // N counts the free entry 0 as well, so the objects run from 1 to N - 1.
  const int count = std::stoi(line.substr(2));
  std::getline(table, line);  // the free entry
  for (int object = 1; object < count; ++object) {
    std::getline(table, line);
    // The first ten characters of an entry are the byte offset, padded with zeros and read as
    // decimal.
    const size_t offset = std::stoul(line.substr(0, 10));
    // The text ` 0 obj` has 6 characters, so for object 1 exactly 7 are compared.
    EXPECT_EQ(pdf.substr(offset, std::to_string(object).size() + 6),
              std::to_string(object) + " 0 obj");
  }
}

TEST(TestPage, PdfPagesAreTheSizeAskedAndPopplerReadsThem) {
  struct Case {
    ProfileOptions options;
    std::optional<std::string> default_media;
    const char* media_box;
    const char* size_text;
    int width_px, height_px;  // rendered at 72 dpi: one pixel per point
  };
  // Points are millimetres times 72 / 25.4, so 100 mm gives 283.46. Landscape swaps the sides of
  // the page, while the printed size stays 4 × 6 in. The default media counts when the options
  // name none, and A4 when neither does.
  const Case cases[] = {
      {{"Custom.100x150mm", "fit", {}}, {}, "[0 0 283.46 425.2]", "(100 \\327 150 mm)", 283, 425},
      {{"Custom.4x6in", {}, "landscape"}, {}, "[0 0 432 288]", "(4 \\327 6 in)", 432, 288},
      {{"Custom.58x40mm", {}, {}}, {}, "[0 0 164.41 113.39]", "(58 \\327 40 mm)", 164, 113},
      {{}, "iso_a4_210x297mm", "[0 0 595.28 841.89]", "(A4)", 595, 842},
      {{}, {}, "[0 0 595.28 841.89]", "(A4)", 595, 842},
  };
  TempDir dir;
  const char* artifacts = std::getenv("ARTIFACT_DIR");
  int n = 0;
  for (const auto& c : cases) {
    const auto page = testprint::pdf_test_page("label_post", c.options, c.default_media);
    const std::string pdf = testprint::test_page_pdf(page);
    SCOPED_TRACE(c.media_box);
    EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n"));
    EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
    EXPECT_NE(pdf.find(std::string("/MediaBox ") + c.media_box), std::string::npos);
    EXPECT_NE(pdf.find(c.size_text), std::string::npos);
    EXPECT_NE(pdf.find("(label_post)"), std::string::npos);
    expect_sound_structure(pdf);

    const auto file = dir.path() / ("page" + std::to_string(++n) + ".pdf");
    write_file(file, pdf);
    // A skip leaves the test at once, so without the tool only the first page has had its text and
    // structure checked.
    auto info = base::run_process({"pdfinfo", file.string()}, base::Output::capture);
    if (!info) GTEST_SKIP() << "poppler-utils is not installed";
    EXPECT_TRUE(info->success());
    EXPECT_EQ(info->err, "");  // poppler says nothing about a sound file
    // With -singlefile the image gets no page number in its name, so the root `page1` becomes
    // `page1.png`, the name read below.
    auto render = base::run_process({"pdftoppm", "-r", "72", "-png", "-singlefile", file.string(),
                                     (dir.path() / ("page" + std::to_string(n))).string()},
                                    base::Output::capture);
    ASSERT_TRUE(render && render->success());
    EXPECT_EQ(render->err, "");
    const std::string png = read_file(dir.path() / ("page" + std::to_string(n) + ".png"));
    // Reads a big-endian 32-bit number from the PNG header, which has the width at byte 16 and the
    // height at byte 20. The casts matter for bytes of 0x80 and up: 425 is stored as 01 A9, and a
    // signed A9 would turn the result negative.
    auto be32 = [&](size_t at) {
      return (static_cast<unsigned char>(png[at]) << 24) |
             (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) |
             static_cast<unsigned char>(png[at + 3]);
    };
    // One pixel of slack, since sizes such as 283.46 points have to be rounded to whole pixels.
    EXPECT_NEAR(be32(16), c.width_px, 1);
    EXPECT_NEAR(be32(20), c.height_px, 1);
    if (artifacts)
      write_file(std::filesystem::path(artifacts) / ("test-page-" + std::to_string(n) + ".pdf"),
                 pdf);
  }
}

TEST(TestPage, ZplLabelsCarryTheirSizeAndTheSameContent) {
  struct Case {
    ProfileOptions options;
    const char* size;
    const char* text;
  };
  // Sizes are in dots, 8 to the millimetre: 58 mm gives 464, and 4 in is 101.6 mm, or 812.8 dots,
  // rounded to 813. Without a media option the label is 100 x 150 mm.
  const Case cases[] = {
      {{}, "^PW800\n^LL1200\n", "^FD100 x 150 mm^FS"},
      {{"Custom.58x40mm", {}, {}}, "^PW464\n^LL320\n", "^FD58 x 40 mm^FS"},
      {{"Custom.4x6in", {}, {}}, "^PW813\n^LL1219\n", "^FD4 x 6 in^FS"},
  };
  for (const auto& c : cases) {
    const std::string zpl =
        testprint::test_label_zpl(testprint::zpl_test_page("label_^cdek~", c.options));
    SCOPED_TRACE(c.size);
    EXPECT_TRUE(zpl.starts_with("^XA\n^CI28\n"));
    EXPECT_TRUE(zpl.ends_with("^XZ\n"));
    EXPECT_NE(zpl.find(c.size), std::string::npos);
    EXPECT_NE(zpl.find(c.text), std::string::npos);
    // The border 2 mm inside the edge, and the profile's name with ZPL's command marks defused.
    EXPECT_NE(zpl.find("^FO16,16^GB"), std::string::npos);
    // Both `^` and `~` in the name come out as `?`. Left as they were, a printer would take them
    // for the start of a command.
    EXPECT_NE(zpl.find("^FDlabel_?cdek?^FS"), std::string::npos);
    // A 10 mm mark on the ruler along the top edge.
    EXPECT_NE(zpl.find("^FO80,16^GB2,24,2^FS"), std::string::npos);
  }
}

}  // namespace
