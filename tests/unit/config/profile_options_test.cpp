// A profile's media, scaling and orientation: what the settings accept, what lp gets, and how
// sizes are named for people.
#include "config/profile_options.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "fake_shell.hpp"
#include "temp_dir.hpp"

namespace {

using config::ProfileOptions;
using Strings = std::vector<std::string>;

// Takes each accepted text to lp options, then to JSON and back, so the reader and the writer
// cannot drift apart unnoticed.
TEST(ProfileOptions, AcceptedValuesBecomeLpOptions) {
  // lp holds the exact list, order included.
  struct Case {
    const char* json;
    Strings lp;
  };
  // A null field counts as an absent one. The order of the lp options is fixed as media, scaling,
  // orientation: the landscape row gives its keys the other way round and still expects media
  // first. Orientation words turn into numbers, portrait into 3 and landscape into 4.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"media":null,"scaling":null,"orientation":null})", {}},
      {R"({"media":"Custom.100x150mm"})", {"media=Custom.100x150mm"}},
      {R"({"media":"Custom.4x6in","scaling":"fit"})", {"media=Custom.4x6in", "print-scaling=fit"}},
      {R"({"media":"Custom.101.6x152.4mm"})", {"media=Custom.101.6x152.4mm"}},
      {R"({"media":"iso_a4_210x297mm","scaling":"none","orientation":"portrait"})",
       {"media=iso_a4_210x297mm", "print-scaling=none", "orientation-requested=3"}},
      {R"({"orientation":"landscape","scaling":"fill","media":"A6"})",
       {"media=A6", "print-scaling=fill", "orientation-requested=4"}},
      {R"({"media":"na_index-4x6_4x6in","scaling":"auto"})",
       {"media=na_index-4x6_4x6in", "print-scaling=auto"}},
      {R"({"media":"Letter"})", {"media=Letter"}},
  };
  for (const auto& c : cases) {
    auto options = config::profile_options_from_json("label_post", ordered_json::parse(c.json));
    // Stops here on an error, since the value is dereferenced in the lines that follow.
    ASSERT_TRUE(options) << c.json << ": " << options.error().message;
    EXPECT_EQ(config::lp_options(*options), c.lp) << c.json;
    // Written back as read, null fields left out.
    auto again =
        config::profile_options_from_json("label_post", config::profile_options_to_json(*options));
    ASSERT_TRUE(again) << c.json;
    // Compares the parsed values, not the texts: the row with three nulls comes back as {} and is
    // still equal.
    EXPECT_EQ(*again, *options) << c.json;
  }
}

// The messages are compared in full, so a change to the wording, or to the list of known options
// or values, has to be made here as well.
TEST(ProfileOptions, BadValuesAreRefusedWithTheFieldAndTheRule) {
  // The rows go from the shape of the object to the meaning of a size. Words are matched by case,
  // so "FIT" fails. "3" is refused although lp gets that number for portrait. Custom.100x150 lacks
  // a unit, 5 mm is under the minimum of 10, 1500 mm over the maximum of 1000. "Postcard-ish" has
  // only allowed characters and fails later, as an unknown size.
  const std::pair<const char*, const char*> cases[] = {
      {R"("fit")", "profile_options.label_post: expected an object"},
      {R"({"scalling":"fit"})",
       "profile_options.label_post: unknown option `scalling` (known: media, scaling, "
       "orientation)"},
      {R"({"scaling":"shrink"})",
       "profile_options.label_post.scaling: \"shrink\" is not one of auto, fit, fill, none"},
      {R"({"scaling":"FIT"})",
       "profile_options.label_post.scaling: \"FIT\" is not one of auto, fit, fill, none"},
      {R"({"orientation":"3"})",
       "profile_options.label_post.orientation: \"3\" is not one of portrait, landscape"},
      {R"({"orientation":4})", "profile_options.label_post.orientation: expected a string"},
      {R"({"media":""})",
       "profile_options.label_post.media: \"\" is not a media name (letters, digits, '.', '_' "
       "and '-', at most 64)"},
      // lp splits "-o" values at blanks and commas: another option must not ride along.
      {R"({"media":"A4 page-ranges=2"})",
       "profile_options.label_post.media: \"A4 page-ranges=2\" is not a media name (letters, "
       "digits, '.', '_' and '-', at most 64)"},
      {R"({"media":"A4,fit-to-page"})",
       "profile_options.label_post.media: \"A4,fit-to-page\" is not a media name (letters, "
       "digits, '.', '_' and '-', at most 64)"},
      {R"({"media":"Custom.100x150"})",
       "profile_options.label_post.media: \"Custom.100x150\" is not a custom size: write "
       "Custom.<width>x<length>mm (or in), each side 10 to 1000 mm, for example "
       "Custom.100x150mm"},
      {R"({"media":"Custom.5x150mm"})",
       "profile_options.label_post.media: \"Custom.5x150mm\" is not a custom size: write "
       "Custom.<width>x<length>mm (or in), each side 10 to 1000 mm, for example "
       "Custom.100x150mm"},
      {R"({"media":"Custom.100x1500mm"})",
       "profile_options.label_post.media: \"Custom.100x1500mm\" is not a custom size: write "
       "Custom.<width>x<length>mm (or in), each side 10 to 1000 mm, for example "
       "Custom.100x150mm"},
      {R"({"media":"Custom.-4x6in"})",
       "profile_options.label_post.media: \"Custom.-4x6in\" is not a custom size: write "
       "Custom.<width>x<length>mm (or in), each side 10 to 1000 mm, for example "
       "Custom.100x150mm"},
      {R"({"media":"Postcard-ish"})",
       "profile_options.label_post.media: \"Postcard-ish\" is not a media size CUPS knows; use "
       "one the printer lists (for example iso_a4_210x297mm, A4 or na_index-4x6_4x6in) or "
       "Custom.<width>x<length>mm"},
  };
  for (const auto& [json, text] : cases) {
    auto options = config::profile_options_from_json("label_post", ordered_json::parse(json));
    // The error is read next and exists only if parsing failed, hence ASSERT.
    ASSERT_FALSE(options) << json;
    EXPECT_EQ(options.error().message, text) << json;
  }
}

// Sizes are given in millimetres whatever the unit in the name: 4x6in is 4 × 25.4 = 101.6 by 6 ×
// 25.4 = 152.4. The label keeps the unit of the name instead.
TEST(ProfileOptions, MediaSizesAndTheirNamesForPeople) {
  struct Case {
    const char* name;
    double width, length;
    const char* label;
  };
  // Several spellings of one size share a label: A4 and iso_a4_210x297mm, or 4x6,
  // na_index-4x6_4x6in and Custom.4x6in. Sizes without a common name are shown by their measures,
  // width first, so 58x40 is not turned round.
  const Case cases[] = {
      {"Custom.100x150mm", 100, 150, "100 × 150 mm"},
      {"Custom.58x40mm", 58, 40, "58 × 40 mm"},
      {"Custom.4x6in", 101.6, 152.4, "4 × 6 in"},
      {"iso_a4_210x297mm", 210, 297, "A4"},
      {"A4", 210, 297, "A4"},
      {"na_letter_8.5x11in", 215.9, 279.4, "Letter"},
      {"na_index-4x6_4x6in", 101.6, 152.4, "4 × 6 in"},
      {"4x6", 101.6, 152.4, "4 × 6 in"},
      {"om_58x40mm_58x40mm", 58, 40, "58 × 40 mm"},
      {"custom_100x150mm_100x150mm", 100, 150, "100 × 150 mm"},
      {"iso_a6_105x148mm", 105, 148, "A6"},
  };
  for (const auto& c : cases) {
    auto size = config::media_size(c.name);
    ASSERT_TRUE(size) << c.name;
    // The sizes are floating-point numbers and partly converted from inches, so a hundredth of a
    // millimetre is allowed.
    EXPECT_NEAR(size->width_mm, c.width, 0.01) << c.name;
    EXPECT_NEAR(size->length_mm, c.length, 0.01) << c.name;
    EXPECT_EQ(config::media_label(c.name), c.label) << c.name;
  }
  EXPECT_FALSE(config::media_size("no-such-size"));
  // A name without a known size is its own label, so there is still something to show.
  EXPECT_EQ(config::media_label("no-such-size"), "no-such-size");
}

// This overload looks the profile up in the map first, then builds the list as for a single set of
// options.
TEST(ProfileOptions, OnlyTheProfilesOwnOptionsReachLp) {
  // The orientation is unset and must leave no trace in the list, not even an empty option.
  const config::ProfileOptionsMap options = {
      {"label_post", ProfileOptions{"Custom.100x150mm", "fit", std::nullopt}}};
  EXPECT_EQ(config::lp_options(options, "label_post"),
            (Strings{"media=Custom.100x150mm", "print-scaling=fit"}));
  // A profile without an entry gives an empty list, and label_post's options do not spill over to
  // it.
  EXPECT_EQ(config::lp_options(options, "receipt_a4"), Strings{});
}

TEST(ProfileOptionsInSettings, RoundTripThroughTheFileAndStayOutWhenThereAreNone) {
  TempDir home;
  FakeShell shell(home.path());
  config::Settings settings{"t", {{"label_post", "Rollo"}}, "en", {}};
  // The save has to succeed first, or the comparison below would read a missing file.
  ASSERT_TRUE(config::save_settings(shell, settings));
  // No options: the file is what it always was.
  EXPECT_EQ(read_file(shell.config_path / "settings.json"),
            "{\n  \"pair_token\": \"t\",\n  \"profiles\": {\n    \"label_post\": \"Rollo\"\n  "
            "},\n  \"lang\": \"en\"\n}");

  settings.profile_options["label_post"] = {"Custom.100x150mm", "fit", "portrait"};
  // receipt_a4 has no printer in `profiles`. Options are kept in a map of their own, so they are
  // saved and loaded without one.
  settings.profile_options["receipt_a4"] = {std::nullopt, std::nullopt, "landscape"};
  ASSERT_TRUE(config::save_settings(shell, settings));
  // The full text pins the layout: profile_options comes last, indented by two spaces a level, and
  // the two unset fields of receipt_a4 are left out instead of being written as null.
  EXPECT_EQ(read_file(shell.config_path / "settings.json"),
            R"({
  "pair_token": "t",
  "profiles": {
    "label_post": "Rollo"
  },
  "lang": "en",
  "profile_options": {
    "label_post": {
      "media": "Custom.100x150mm",
      "scaling": "fit",
      "orientation": "portrait"
    },
    "receipt_a4": {
      "orientation": "landscape"
    }
  }
})");
  // Unset fields must come back unset, or the two would differ.
  EXPECT_EQ(config::load_settings(shell), settings);
}

// One text goes through two readers. parse_settings, used for the file, drops what it cannot
// accept and keeps the rest; settings_from_json, used for a command, fails as a whole and says
// why.
TEST(ProfileOptionsInSettings, TheFileDropsBadEntriesTheCommandRefusesThem) {
  // Holds a good entry, one whose media would carry a second lp option after the blank, and one
  // with no options.
  const char* text = R"({"pair_token":"t","profiles":{},"lang":"pl","profile_options":{
      "label_post":{"media":"Custom.100x150mm"},
      "label_cdek":{"media":"A4 page-ranges=2"},
      "receipt_a4":{}}})";
  auto file = config::parse_settings(text);
  ASSERT_TRUE(file);
  // The token and the good entry stay; the bad one never reaches lp; an empty one is no entry.
  EXPECT_EQ(file->pair_token, "t");
  // Of three entries one is left: label_cdek is dropped as bad, receipt_a4 because it is empty.
  EXPECT_EQ(file->profile_options,
            (config::ProfileOptionsMap{{"label_post", {"Custom.100x150mm", {}, {}}}}));

  // The error names the profile and the field, so the sender can tell which entry to correct.
  auto refused = config::settings_from_json(ordered_json::parse(text));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "profile_options.label_cdek.media: \"A4 page-ranges=2\" is not a media name (letters, "
            "digits, '.', '_' and '-', at most 64)");
  // The same difference for a value of the wrong type: an array fails the command but not the
  // file. Null is accepted even by the command, as if the key were absent.
  EXPECT_FALSE(config::settings_from_json(ordered_json::parse(R"({"profile_options":[]})")));
  EXPECT_TRUE(config::parse_settings(R"({"profile_options":[]})"));
  EXPECT_TRUE(config::settings_from_json(ordered_json::parse(R"({"profile_options":null})")));
}

}  // namespace
