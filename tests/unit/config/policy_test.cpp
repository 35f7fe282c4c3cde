// The administrator's policy: read from a root-owned file (here: owned by the test's user), laid
// over each user's settings.json without rewriting it, and refused whole, with one ERROR line,
// when it is broken.
#include "config/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "commands.hpp"
#include "config/shared_settings.hpp"
#include "fake_shell.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "tray.hpp"

namespace {

using config::OwnLoginEntry;
using config::Policy;
using config::Settings;

// The user's own choices in most rows below. It names printers for label_cdek and receipt_a4 but
// none for label_post, so a policy default for label_post fills a gap, while one for label_cdek
// meets a choice already made.
constexpr const char* kUserFile = R"({
  "pair_token": "user-token",
  "profiles": {
    "label_cdek": "Office_Laser",
    "receipt_a4": "HP_A4"
  },
  "lang": "en"
})";

// One row of the table. user_file must not be null: the loop looks at its first character to
// decide whether a settings.json is written at all.
struct PolicyCase {
  const char* name;
  std::optional<std::string> policy;  // none: no policy file
  const char* user_file;              // settings.json; empty: none
  Settings expected;                  // what the agent works with
  std::string error;                  // a part of the one ERROR line; empty: no line
};

// Keeps the order of the items, so two menus compare equal only if they show the same texts in the
// same places; that is how a test can tell which language a tray is in.
std::vector<std::string> labels_of(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) out.push_back(item.label);
  return out;
}

// Puts settings on one line for failure messages and the printed table, with "-" for an unset
// language or token. The row where the user has not chosen gives: lang=pl token=-
// label_post=Xprinter label_post.options={"media":"Custom.100x150mm"}.
std::string effective_text(const Settings& s) {
  std::string out = "lang=" + s.lang.value_or("-") + " token=" + s.pair_token.value_or("-");
  for (const auto& [id, printer] : s.profiles) out += " " + id + "=" + printer;
  for (const auto& [id, options] : s.profile_options)
    out += " " + id + ".options=" + dump_compact(config::profile_options_to_json(options));
  return out;
}

// Each row takes the agent's route: load_policy reads the file, SharedSettings lays the result
// over load_settings, and the snapshot is compared with the expected settings. The log lines are
// checked beside it, since a refused policy and an absent one give the same settings.
TEST(Policy, TableOfPoliciesOverAUsersSettings) {
  // What kUserFile parses to. Rows whose policy is absent or refused expect exactly this.
  const Settings user{
      "user-token", {{"label_cdek", "Office_Laser"}, {"receipt_a4", "HP_A4"}}, "en", {}};
  const std::vector<PolicyCase> cases = {
      {"absent", std::nullopt, kUserFile, user, ""},
      {"defaults only, user has not chosen",
       R"({"lang": {"value": "pl"},
           "profiles": {"label_post": {"printer": "Xprinter", "options": {"media": "Custom.100x150mm"}}}})",
       "",
       Settings{
           {}, {{"label_post", "Xprinter"}}, "pl", {{"label_post", {"Custom.100x150mm", {}, {}}}}},
       ""},
      {"defaults only, the user's choices win",
       R"({"lang": {"value": "pl", "locked": false},
           "profiles": {"label_cdek": {"printer": "Zebra_ZD410"}, "label_post": {"printer": "Xprinter"}}})",
       kUserFile,
       Settings{
           "user-token",
           {{"label_cdek", "Office_Laser"}, {"label_post", "Xprinter"}, {"receipt_a4", "HP_A4"}},
           "en",
           {}},
       ""},
      {"locked values against the user's different choice",
       R"({"$comment": "packing stations",
           "lang": {"value": "uk", "locked": true},
           "profiles": {"label_cdek": {"printer": "Zebra_ZD410", "locked": true,
                                       "options": {"scaling": "none", "$comment": "raw"}}}})",
       kUserFile,
       Settings{"user-token",
                {{"label_cdek", "Zebra_ZD410"}, {"receipt_a4", "HP_A4"}},
                "uk",
                {{"label_cdek", {{}, "none", {}}}}},
       ""},
      {"start at login locked on", R"({"start_at_login": {"value": true, "locked": true}})",
       kUserFile, user, ""},
      {"broken file", "{\n  \"lang\": {\"value\": \"pl\"},\n  \"profiles\": {\n}", kUserFile, user,
       "line 4, column 2: syntax error"},
      {"unknown key", R"({"profiles": {"label_cdek": {"prnter": "Zebra"}}})", kUserFile, user,
       "`profiles.label_cdek.prnter`: unknown key"},
      {"unknown top-level key", R"({"lang": {"value": "pl"}, "theme": "dark"})", kUserFile, user,
       "`theme`: unknown key"},
      {"a pairing token", R"({"pair_token": "shared"})", kUserFile, user,
       "`pair_token`: a policy never holds a pairing token"},
      {"a language without a table", R"({"lang": {"value": "de", "locked": true}})", kUserFile,
       user, "`lang.value`: expected \"en\", \"pl\" or \"uk\""},
      {"bad print options", R"({"profiles": {"label_post": {"options": {"scaling": "huge"}}}})",
       kUserFile, user, "profiles.label_post.options.scaling"},
      {"locked of the wrong type", R"({"lang": {"value": "pl", "locked": "yes"}})", kUserFile, user,
       "`lang.locked`: expected true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that no policy or settings file is left over from the row
    // before.
    TempDir dir;
    FakeShell shell(dir / "home");
    std::filesystem::create_directories(shell.config_path);
    // With an empty text the file is not created, and load_settings has to manage without one.
    if (*c.user_file) write_file(shell.config_path / "settings.json", c.user_file);
    const config::PolicySource source{dir / "policy.json", ::getuid()};
    if (c.policy) {
      // The modes are set by hand after writing, because the umask of the machine could otherwise
      // leave the file or its folder writable by the group, and the policy would be refused for
      // that instead of for its content.
      write_file(source.file, *c.policy);
      ::chmod(source.file.c_str(), 0644);
      ::chmod(dir.path().c_str(), 0755);
    }

    // Declared outside the block because both are needed after the log capture has ended.
    std::vector<std::string> lines;
    Policy policy;
    {
      // The capture spans load_policy alone. The user's settings are loaded after the block, so
      // nothing logged there can upset the count of lines.
      LogCapture log("config");
      policy = config::load_policy(source);
      lines = log.lines();
    }
    config::SharedSettings shared(config::load_settings(shell), policy);
    const Settings effective = shared.snapshot();
    EXPECT_EQ(effective, c.expected) << effective_text(effective);
    if (c.error.empty()) {
      // The message after << is evaluated only when the check fails, that is when there is at
      // least one line, so front() is never called on an empty vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // ASSERT and not EXPECT, since lines[0] is read next. It leaves the whole test, so the rows
      // after a failing one do not run.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("ERROR Policy " + source.file.string() + ": ")) << lines[0];
      // The row holds just the telling part of the message; the checks around this one pin the
      // path in front of it and the ending.
      EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("; running without a policy")) << lines[0];
      // Nothing of a refused policy is kept, not even its valid keys: the row with `theme` also
      // sets a correct "pl", and the language still stays "en".
      EXPECT_EQ(policy, Policy{});
    }
    // The policy never rewrites the user's file.
    if (*c.user_file) {
      // Compared byte for byte, so even a change of indentation or key order would fail.
      EXPECT_EQ(read_file(shell.config_path / "settings.json"), c.user_file);
    }
    // The name is padded to 52 characters, and the log line below is indented by the same 52 plus
    // 4 for " -> ", so that both texts start in one column.
    std::printf("  %-52s -> %s%s\n", c.name, effective_text(effective).c_str(),
                lines.empty() ? "" : ("\n  " + std::string(52, ' ') + "    " + lines[0]).c_str());
  }
}

// Calls read_policy directly to see the error itself. Each refusal has a single cause: the content
// is valid throughout, and the modes are put right again before the next condition is tried.
TEST(Policy, AFileOthersCouldWriteIsRefused) {
  TempDir dir;
  const config::PolicySource source{dir / "policy.json", ::getuid()};
  write_file(source.file, R"({"lang": {"value": "pl", "locked": true}})");
  ::chmod(dir.path().c_str(), 0755);

  ::chmod(source.file.c_str(), 0664);
  // 0664 adds only the write bit of the group, and that alone is enough for a refusal.
  auto group_writable = config::read_policy(source);
  ASSERT_FALSE(group_writable);
  EXPECT_EQ(group_writable.error().message,
            source.file.string() + ": the file is writable by its group or by others; refused");

  ::chmod(source.file.c_str(), 0644);
  ::chmod(dir.path().c_str(), 0777);
  // The file is back at 0644 here. Whoever may write to a folder can replace the files in it
  // whatever their own modes, so the folder is checked too.
  auto open_folder = config::read_policy(source);
  ASSERT_FALSE(open_folder);
  EXPECT_NE(open_folder.error().message.find("its folder is writable"), std::string::npos);
  ::chmod(dir.path().c_str(), 0755);

  // Owned by someone else (here: not root, when the test runs as root; else not the user).
  const uid_t stranger = ::getuid() == 0 ? 4242 : 0;
  // An ordinary user cannot give a file away, so the expected owner is changed instead of the real
  // one: a test run as uid 1000 asks for uid 0, and the message must name 1000, the owner found.
  auto foreign = config::read_policy({source.file, stranger});
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message.find("the file is owned by uid " + std::to_string(::getuid())),
            std::string::npos)
      << foreign.error().message;

  auto fine = config::read_policy(source);
  ASSERT_TRUE(fine) << fine.error().message;
  // There are two layers: the result says whether reading went without an error, the optional
  // inside it whether there was a policy file.
  ASSERT_TRUE(fine->has_value());
  EXPECT_EQ((*fine)->lang, "pl");
  // The star takes off the outer layer, so this checks the inner optional: a missing file is a
  // success that holds no policy, not an error.
  EXPECT_FALSE(*config::read_policy({dir / "none.json", ::getuid()}));  // absent: no policy
}

TEST(Policy, TheShippedExampleIsAValidPolicy) {
  // Parses the text alone, so the owner and mode of the file in the source tree play no part. The
  // values below are those of the example and have to change together with it.
  auto policy = config::parse_policy(
      read_file(std::filesystem::path(PROJECT_SOURCE_DIR) / "packaging" / "policy.example.json"));
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->lang, "pl");
  EXPECT_TRUE(policy->start_at_login_locked);
  EXPECT_EQ(policy->profiles.at("label_post").options->media, "Custom.100x150mm");
  EXPECT_FALSE(policy->profiles.at("receipt_a4").locked);
}

// The own entry decides unless a lock does. The system start goes on when the policy says true and
// the own entry is not already on; an entry turned off stops it too, but only while the value is
// unlocked.
TEST(Policy, StartAtLoginForEveryUser) {
  Policy locked_on, default_on, locked_off;
  locked_on.start_at_login = default_on.start_at_login = true;
  locked_off.start_at_login = false;
  // default_on is left out on purpose of the comparison: it stays unlocked, and the row where the
  // user turned it off depends on that.
  locked_on.start_at_login_locked = locked_off.start_at_login_locked = true;
  // The rows fill the three bools by position, so the compiler would not notice if two of them
  // were swapped.
  struct Case {
    const char* name;
    Policy policy;
    OwnLoginEntry own;
    bool shown, system_start, own_start;
  };
  const std::vector<Case> cases = {
      {"no policy, no entry", {}, OwnLoginEntry::none, false, false, true},
      {"no policy, own entry", {}, OwnLoginEntry::on, true, false, true},
      {"locked on, user never ticked", locked_on, OwnLoginEntry::none, true, true, true},
      {"locked on, user had turned it off", locked_on, OwnLoginEntry::off, true, true, true},
      {"locked on, own entry starts it", locked_on, OwnLoginEntry::on, true, false, true},
      {"default on, user never chose", default_on, OwnLoginEntry::none, true, true, true},
      {"default on, user turned it off", default_on, OwnLoginEntry::off, false, false, true},
      {"locked off, old own entry", locked_off, OwnLoginEntry::on, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config::start_at_login_on(c.policy, c.own), c.shown);
    EXPECT_EQ(config::system_start_goes_on(c.policy, c.own), c.system_start);
    // Takes no own entry: the own start is stopped by a policy locked to off and by nothing else
    // in the table, so it goes on even with no policy at all.
    EXPECT_EQ(config::own_start_goes_on(c.policy), c.own_start);
  }
}

// The page commands under a policy: locked keys refused with a clear text, unlocked ones saved as
// before, the file keeping the user's own values and no default the user never chose.
class PolicyCommands : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE needs that. The settings file has to be written before
  // load_settings reads it, and the tray begins in English so that a later change to the locked
  // language can be seen.
  void start(const std::string& policy_text, const std::string& user_file) {
    auto policy = config::parse_policy(policy_text);
    ASSERT_TRUE(policy) << policy.error().message;
    std::filesystem::create_directories(shell->config_path);
    write_file(shell->config_path / "settings.json", user_file);
    EXPECT_TRUE(shell->create_tray(tray_menu("en"), [](const std::string&) {}));
    // One SharedSettings goes both to the command context and to the pairing, so the two work on
    // the same state.
    auto settings =
        std::make_shared<config::SharedSettings>(config::load_settings(*shell), *policy);
    state = std::make_shared<CommandContext>(CommandContext{
        settings, std::make_shared<pairing::Pairing>(*shell, settings, pool.get_executor()),
        nullptr});
    // dispatch_command is given only the shell, so the context must be handed over before the
    // first run.
    shell->manage(state);
  }
  // The arguments must be valid JSON, or parse throws before any command is reached.
  CommandResult run(std::string_view name, const std::string& args) {
    return dispatch_command(*shell, name, ordered_json::parse(args));
  }
  std::string settings_file() { return read_file(shell->config_path / "settings.json"); }

  // Members are built in the order they are declared, so home has to stand before shell, whose
  // initialiser asks for its path.
  TempDir home;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(home.path());
  boost::asio::thread_pool pool{1};
  std::shared_ptr<CommandContext> state;
};

TEST_F(PolicyCommands, LockedKeysAreRefusedAndUnlockedOnesSaved) {
  start(R"({"lang": {"value": "pl", "locked": true},
            "profiles": {"label_cdek": {"printer": "Zebra", "locked": true},
                         "label_post": {"printer": "Xprinter"}}})",
        R"({"pair_token": "t", "profiles": {"label_cdek": "Laser"}, "lang": "en"})");
  // The page gets the merged values: Zebra from the lock over the user's Laser, Xprinter from the
  // default, "pl" over "en".
  EXPECT_EQ(
      dump_compact(*run("get_settings", "{}")),
      R"({"pair_token":"t","profiles":{"label_cdek":"Zebra","label_post":"Xprinter"},"lang":"pl"})");
  // Shows the locks that get_settings leaves out. `locked` is written out as false for label_post
  // although the policy text does not mention it.
  EXPECT_EQ(
      dump_compact(*run("get_policy", "{}")),
      R"({"lang":{"value":"pl","locked":true},"profiles":{"label_cdek":{"printer":"Zebra","locked":true},"label_post":{"printer":"Xprinter","locked":false}}})");

  const std::string before = settings_file();
  // The language sent equals the locked one, so the printer is the only ground for refusal. Laser
  // is refused even though it is the user's own value in the file.
  auto laser =
      run("save_settings", R"({"newSettings":{"profiles":{"label_cdek":"Laser"},"lang":"pl"}})");
  ASSERT_FALSE(laser);
  EXPECT_EQ(laser.error().message,
            "The printer of profile label_cdek is set by your administrator");
  // The other way round: Zebra matches its lock and "en" does not match "pl".
  auto english =
      run("save_settings", R"({"newSettings":{"profiles":{"label_cdek":"Zebra"},"lang":"en"}})");
  ASSERT_FALSE(english);
  EXPECT_EQ(english.error().message, "The language is set by your administrator");
  EXPECT_EQ(settings_file(), before);

  // What the page sends on Save: the locked values as shown, a new printer for receipt_a4 and
  // the default for label_post left as it was.
  auto saved = run(
      "save_settings",
      R"({"newSettings":{"pair_token":"t","profiles":{"label_cdek":"Zebra","label_post":"Xprinter","receipt_a4":"HP"},"lang":"pl"}})");
  ASSERT_TRUE(saved) << saved.error().message;
  // The user's own language and printer stay in the file; the default is not written as a choice.
  EXPECT_EQ(settings_file(),
            "{\n  \"pair_token\": \"t\",\n  \"profiles\": {\n    \"label_cdek\": \"Laser\",\n"
            "    \"receipt_a4\": \"HP\"\n  },\n  \"lang\": \"en\"\n}");
  // label_post still shows Xprinter although the file has no entry for it, because the default is
  // laid over again on each read.
  EXPECT_EQ(
      dump_compact(*run("get_settings", "{}")),
      R"({"pair_token":"t","profiles":{"label_cdek":"Zebra","label_post":"Xprinter","receipt_a4":"HP"},"lang":"pl"})");
  // The tray follows the locked language, not the user's own.
  EXPECT_EQ(labels_of(*shell->current_tray()), labels_of(tray_menu("pl")));

  // Choosing another printer than the default is a choice, and is written.
  ASSERT_TRUE(run(
      "save_settings",
      R"({"newSettings":{"pair_token":"t","profiles":{"label_cdek":"Zebra","label_post":"Rollo"},"lang":"pl"}})"));
  // Rollo differs from the default Xprinter, and that difference is what makes it a choice to
  // store.
  EXPECT_NE(settings_file().find(R"("label_post": "Rollo")"), std::string::npos);
}

}  // namespace
