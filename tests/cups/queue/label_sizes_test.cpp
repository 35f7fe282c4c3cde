// A profile's media and scaling on a real driver: a private cupsd with CUPS' sample ZPL label
// driver (203 dpi), whose output the capture backend keeps. The driver writes the label width
// as ^PW and sends the page as one graphic (~DG…,<total bytes>,<bytes per row>), whose rows are
// the label's length in dots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <thread>

#include "commands.hpp"
#include "config/settings.hpp"
#include "cups/media.hpp"
#include "cupsd_suite.hpp"
#include "fake_shell.hpp"
#include "queue/worker.hpp"
#include "testprint/test_page.hpp"

namespace {

using config::ProfileOptions;
constexpr double kDotsPerMm = 203 / 25.4;

struct Zpl {
  int width = 0;   // ^PW
  int length = 0;  // rows of the page's graphic
  std::string graphic;
};

Zpl read_zpl(const std::string& out) {
  Zpl zpl;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(\^PW(\d+))"))) zpl.width = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex(R"(~DG[^,]*,(\d+),(\d+),)"))) {
    zpl.length = std::stoi(m[1]) / std::stoi(m[2]);
    zpl.graphic = out.substr(static_cast<size_t>(m.position(0)));
  }
  return zpl;
}

class LabelSizes : public CupsdSuite<LabelSizes> {
 protected:
  static void SetUpTestSuite() {
    if (PrivateCupsd* cups = share_cupsd())
      cups->add_driver_queue("Zebra_ZPL", "drv:///sample.drv/zebra.ppd");
  }
  // Prints the document through the profile's options as the worker does, and reads the ZPL.
  Zpl print(const std::string& pdf, const ProfileOptions& options) {
    config::ProfileOptionsMap profiles = {{"label_post", options}};
    queue::PrintJob job;
    job.printer_name = "Zebra_ZPL";
    job.format = "pdf";
    job.data = pdf;
    job.decoded = true;
    job.lp_options = config::lp_options(profiles, "label_post");
    auto printed = queue::process_job(std::move(job), *shell_);
    EXPECT_TRUE(printed) << printed.error().message;
    auto jobs = cups_->wait_for_jobs("Zebra_ZPL", ++printed_);
    EXPECT_EQ(jobs.size(), printed_);
    return jobs.empty() ? Zpl{} : read_zpl(jobs.back());
  }

  static inline size_t printed_ = 0;
  TempDir home_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>(home_.path());
};

TEST_F(LabelSizes, TheDriversLabelFollowsTheProfilesMediaAndScaling) {
  // The carrier's label: a 100 × 150 mm PDF page.
  const std::string label = testprint::test_page_pdf(
      testprint::pdf_test_page("label_post", {"Custom.100x150mm", {}, {}}, std::nullopt));
  struct Case {
    ProfileOptions options;
    double width_mm, length_mm;  // the label that must come out
  };
  const Case cases[] = {
      {{}, 210, 297},  // no options: the queue's default media (A4), as before
      {{"Custom.100x150mm", {}, {}}, 100, 150},
      {{"Custom.100x150mm", "fit", {}}, 100, 150},
      {{"Custom.100x150mm", "none", {}}, 100, 150},
      {{"Custom.4x6in", {}, {}}, 101.6, 152.4},
      {{"Custom.4x6in", "fill", {}}, 101.6, 152.4},
      {{"Custom.58x40mm", "fit", {}}, 58, 40},
      {{"Custom.58x40mm", "fill", {}}, 58, 40},
      {{"Custom.58x40mm", "none", {}}, 58, 40},
  };
  std::map<std::string, std::string> graphics;
  std::printf("| media | scaling | ^PW | label length (graphic rows) | expected at 203 dpi |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& c : cases) {
    const std::string name = c.options.media.value_or("(none)");
    const std::string scaling = c.options.scaling.value_or("(none)");
    SCOPED_TRACE(name + " " + scaling);
    const Zpl zpl = print(label, c.options);
    std::printf("| %s | %s | %d | %d | %.0f × %.0f |\n", name.c_str(), scaling.c_str(), zpl.width,
                zpl.length, c.width_mm * kDotsPerMm, c.length_mm * kDotsPerMm);
    // CUPS works in whole points: within 3 dots (0.4 mm) of the size.
    EXPECT_NEAR(zpl.width, c.width_mm * kDotsPerMm, 3);
    EXPECT_NEAR(zpl.length, c.length_mm * kDotsPerMm, 3);
    graphics[name + " " + scaling] = zpl.graphic;
  }
  // On a label smaller than the page the scalings differ: shrunk whole, cropped to fill, cut.
  EXPECT_NE(graphics["Custom.58x40mm fit"], graphics["Custom.58x40mm none"]);
  EXPECT_NE(graphics["Custom.58x40mm fit"], graphics["Custom.58x40mm fill"]);
}

TEST_F(LabelSizes, ThePrintersSizesAreListedWithNamesPeopleKnow) {
  auto media = cups::printer_media("Zebra_ZPL");
  ASSERT_TRUE(media) << media.error().message;
  std::vector<std::string> labels;
  for (const auto& m : media->media) labels.push_back(m.label + " = " + m.name);
  ASSERT_TRUE(media->default_media);
  EXPECT_EQ(config::media_label(*media->default_media), "A4");
  auto has = [&](const std::string& label) {
    return std::ranges::any_of(media->media,
                               [&](const cups::Media& m) { return m.label == label; });
  };
  EXPECT_TRUE(has("A4"));
  EXPECT_TRUE(has("4 × 6 in")) << testing::PrintToString(labels);
  // A size the printer lists goes to lp under its own name and comes out at its size.
  auto four_by_six = std::ranges::find_if(
      media->media, [](const cups::Media& m) { return m.label == "4 × 6 in"; });
  ASSERT_NE(four_by_six, media->media.end());
  const std::string label = testprint::test_page_pdf(
      testprint::pdf_test_page("label_post", {four_by_six->name, {}, {}}, std::nullopt));
  const Zpl zpl = print(label, {four_by_six->name, {}, {}});
  EXPECT_NEAR(zpl.width, 101.6 * kDotsPerMm, 3);
  EXPECT_NEAR(zpl.length, 152.4 * kDotsPerMm, 3);

  auto unknown = cups::printer_media("No_Such_Printer");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "CUPS doesn't know the printer 'No_Such_Printer'");
}

// The settings window's button: the page drawn at the profile's size, through the queue and its
// worker, recorded among the recent jobs, and out of the driver at that size.
TEST_F(LabelSizes, TheTestPrintGoesThroughTheQueueToThePrinter) {
  config::Settings settings;
  settings.profiles = {{"label_post", "Zebra_ZPL"}};
  settings.profile_options = {{"label_post", {"Custom.58x40mm", "fit", {}}}};
  auto shared = std::make_shared<config::SharedSettings>(settings);
  auto history = std::make_shared<cups::JobHistory>();
  auto [sender, receiver] = queue::make_job_queue();
  boost::asio::thread_pool pool{1};
  auto context = std::make_shared<CommandContext>(
      CommandContext{shared,
                     std::make_shared<pairing::Pairing>(*shell_, shared, pool.get_executor()),
                     history,
                     {},
                     sender});
  shell_->manage(context);
  std::jthread worker([rx = std::move(receiver), app = shell_](std::stop_token stop) mutable {
    queue::run_worker(std::move(rx), *app, {}, stop);
  });

  auto result = dispatch_command(*shell_, "print_test_page",
                                 ordered_json::parse(R"({"profile":"label_post"})"));
  ASSERT_TRUE(result) << result.error().message;
  auto jobs = cups_->wait_for_jobs("Zebra_ZPL", ++printed_);
  ASSERT_EQ(jobs.size(), printed_);
  const Zpl zpl = read_zpl(jobs.back());
  EXPECT_NEAR(zpl.width, 58 * kDotsPerMm, 3);
  EXPECT_NEAR(zpl.length, 40 * kDotsPerMm, 3);
  const auto recent = history->list();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].source, "test");
  EXPECT_EQ(recent[0].profile, "label_post");
  EXPECT_EQ(recent[0].printer, "Zebra_ZPL");
  shell_->manage({});
}

}  // namespace
