/*
 * Checks the trip between a Settings value and settings.json, and that a bad, missing or
 * unreachable file gives the defaults instead of an error. Tests that touch the disk build a
 * TempDir and a FakeShell over it, and the code under test finds its folder through that shell.
 * Results are judged by comparing whole Settings values and by looking at the folder itself:
 * modes, exact bytes and what is left beside the file.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <set>

#include "fake_shell.hpp"
#include "temp_dir.hpp"

namespace {

using config::Settings;

// An expected value equal to the defaults is not the same as nothing: "nulls are absent" must
// parse and yield Settings{}, while "empty file" must fail to parse, though load_settings returns
// the same for both.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Settings> expected;  // nothing: the file is invalid and gives the defaults
};

TEST(SettingsReading, FollowsTheReadingRules) {
  const Settings defaults{};
  const std::vector<ReadCase> cases = {
      {"empty file", "", std::nullopt},
      {"white space only", " \n\t ", std::nullopt},
      {"lang only", R"({"lang": "pl"})", Settings{{}, {}, "pl", {}}},
      {"all keys", R"({"pair_token":"t","profiles":{"label_cdek":"Zebra"},"lang":"en"})",
       Settings{"t", {{"label_cdek", "Zebra"}}, "en", {}}},
      {"nulls are absent", R"({"pair_token":null,"lang":null})", Settings{}},
      {"unknown key ignored", R"({"theme":"dark","lang":"uk"})", Settings{{}, {}, "uk", {}}},
      {"profiles null", R"({"pair_token": null, "profiles": null, "lang": "en"})", std::nullopt},
      {"profile value not a string", R"({"pair_token":"t","profiles": {"label_cdek": 5}})",
       std::nullopt},
      {"token of wrong type", R"({"pair_token": 5})", std::nullopt},
      {"lang of wrong type", R"({"lang": ["pl"]})", std::nullopt},
      {"key twice", R"({"lang":"pl","lang":"uk"})", std::nullopt},
      {"key twice inside profiles", R"({"profiles":{"a":"x","a":"y"}})", std::nullopt},
      {"text after the object", R"({"lang":"pl"} x)", std::nullopt},
      {"second object", R"({"lang":"pl"}{})", std::nullopt},
      {"white space after the object", "{\"lang\":\"pl\"}\n\n", Settings{{}, {}, "pl", {}}},
      {"not an object", R"(["pl"])", std::nullopt},
      {"invalid UTF-8", "{\"lang\":\"p\xff\"}", std::nullopt},
      {"non-ASCII printer", R"({"profiles":{"receipt_a4":"Drukarka łódź"}})",
       Settings{{}, {{"receipt_a4", "Drukarka łódź"}}, {}, {}}},
  };
  for (const auto& c : cases) {
    TempDir home;
    FakeShell shell(home.path());
    std::filesystem::create_directories(shell.config_path);
    write_file(shell.config_path / "settings.json", c.text);
    EXPECT_EQ(config::load_settings(shell), c.expected.value_or(defaults)) << c.name;
    // Loading hides a parse failure behind the defaults, so the parser is asked too; it tells an
    // invalid file from one that sets nothing.
    EXPECT_EQ(config::parse_settings(c.text).has_value(), c.expected.has_value()) << c.name;
  }
}

TEST(SettingsReading, MissingFolderGivesDefaultsAndCreatesItOwnerOnly) {
  TempDir home;
  FakeShell shell(home.path());
  EXPECT_EQ(config::load_settings(shell), Settings{});
  struct stat st{};
  ASSERT_EQ(::stat(shell.config_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Reading makes the folder but writes no file of defaults into it.
  EXPECT_FALSE(std::filesystem::exists(shell.config_path / "settings.json"));
}

TEST(SettingsReading, RemovesTheTemporaryFilesOfKilledSavesOnly) {
  TempDir home;
  FakeShell shell(home.path());
  const Settings saved{"token", {}, "pl", {}};
  // No folder was made beforehand, so the save has to create it; the stray files below need it
  // too.
  ASSERT_TRUE(config::save_settings(shell, saved).has_value());
  // What a save killed before its rename leaves, beside files that are not ours.
  for (const char* name : {".settings.json.0f3c.tmp", ".settings.json.tmp.keep", "notes.tmp"})
    std::ofstream(shell.config_path / name) << "{\"pair_token\": \"half";
  // Loading does the cleaning. Of the three names only the first both starts with
  // ".settings.json." and ends with ".tmp"; the second has the start, the third the ending, and
  // both must stay.
  EXPECT_EQ(config::load_settings(shell), saved);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(shell.config_path))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"settings.json", ".settings.json.tmp.keep", "notes.tmp"}));
}

TEST(SettingsReading, UnresolvableFolderGivesDefaults) {
  TempDir home;
  FakeShell shell(home.path());
  shell.dirs_fail = true;
  EXPECT_EQ(config::load_settings(shell), Settings{});
  // Reading can fall back, but a save that reached no file must be reported to its caller.
  EXPECT_FALSE(config::save_settings(shell, Settings{}).has_value());
}

TEST(SettingsWriting, WritesTheExactBytes) {
  EXPECT_EQ(config::serialize_settings(Settings{}),
            "{\n  \"pair_token\": null,\n  \"profiles\": {},\n  \"lang\": null\n}");
  EXPECT_EQ(config::serialize_settings(
                Settings{"abc", {{"label_cdek", "Zebra ZD420"}, {"receipt_a4", "HP"}}, "pl", {}}),
            "{\n"
            "  \"pair_token\": \"abc\",\n"
            "  \"profiles\": {\n"
            "    \"label_cdek\": \"Zebra ZD420\",\n"
            "    \"receipt_a4\": \"HP\"\n"
            "  },\n"
            "  \"lang\": \"pl\"\n"
            "}");
  EXPECT_EQ(
      config::serialize_settings(Settings{"q\"\\\n\x01", {}, "ук", {}}),
      "{\n  \"pair_token\": \"q\\\"\\\\\\n\\u0001\",\n  \"profiles\": {},\n  \"lang\": \"ук\"\n}");
}

TEST(SettingsWriting, SaveThenLoadRoundTripsWithOwnerOnlyFile) {
  TempDir home;
  FakeShell shell(home.path());
  const Settings saved{"to\"ken", {{"label_post", "Zebra \"2\""}}, "uk", {}};
  ASSERT_TRUE(config::save_settings(shell, saved).has_value());
  const auto path = shell.config_path / "settings.json";
  EXPECT_EQ(read_file(path), config::serialize_settings(saved));
  EXPECT_EQ(config::load_settings(shell), saved);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only settings.json is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shell.config_path), {}), 1);
}

TEST(SettingsWriting, UnknownKeysAreGoneAfterTheNextSave) {
  TempDir home;
  FakeShell shell(home.path());
  std::filesystem::create_directories(shell.config_path);
  write_file(shell.config_path / "settings.json", R"({"theme":"dark","lang":"pl"})");
  // Settings has no place for "theme", so the load drops it and the save, which writes the whole
  // file anew, cannot put it back.
  ASSERT_TRUE(config::save_settings(shell, config::load_settings(shell)).has_value());
  EXPECT_EQ(read_file(shell.config_path / "settings.json").find("theme"), std::string::npos);
}

TEST(SettingsWriting, FailedSaveLeavesThePreviousFileWhole) {
  TempDir home;
  FakeShell shell(home.path());
  ASSERT_TRUE(config::save_settings(shell, Settings{"old", {}, "pl", {}}).has_value());
  const auto path = shell.config_path / "settings.json";
  const std::string before = read_file(path);

  // A file-size limit makes the write fail part way, even for root (a full disk, in effect).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved_limit{};
  ::getrlimit(RLIMIT_FSIZE, &saved_limit);
  rlimit small = saved_limit;
  // Only the soft limit is lowered; the hard one stays, so the process may raise the soft limit
  // again afterwards. 64 bytes is enough for the old settings (59 bytes) but not for the new ones,
  // whose 200-letter token makes 256.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = config::save_settings(shell, Settings{std::string(200, 'n'), {}, "en", {}});
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);

  // The limit holds for the whole process, so it is lifted before this check, which can leave the
  // test early.
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "File too large (os error 27)");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shell.config_path), {}), 1);
}

}  // namespace
