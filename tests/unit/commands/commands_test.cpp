// The page commands through the dispatcher, as a bridge would call them: settings in memory, in
// the file and in the tray menu must always tell the same story.
#include "commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "config/settings.hpp"
#include "fake_cups.hpp"
#include "fake_shell.hpp"
#include "temp_dir.hpp"
#include "tray.hpp"

namespace {

using namespace std::chrono_literals;
using config::Settings;

// Flattens a menu to "id=label" strings, so two menus compare by their texts and a change of
// language shows as a difference.
std::vector<std::string> labels(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) out.push_back(item.id + "=" + item.label);
  return out;
}

// The fields are token, profiles, language and profile options. The "pl" matches the tray the
// fixture creates, and the label_cdek mapping gives the test prints below a printer without naming
// one.
const Settings kInitial{"tok", {{"label_cdek", "Zebra"}}, "pl", {}};

// Each test gets its own folder, fake shell, settings, pairing and job history, tied together in
// one CommandContext that the shell manages. The settings start in memory only: no settings file
// exists until a command saves one. The context's jobs and cloud are left unset, and tests that
// need them fill them in.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    EXPECT_TRUE(shell->create_tray(tray_menu("pl"), [](const std::string&) {}));
    auto settings = std::make_shared<config::SharedSettings>(kInitial);
    // The pairing gets the same settings object as the context, so both see one record.
    state = std::make_shared<CommandContext>(CommandContext{
        settings, std::make_shared<pairing::Pairing>(*shell, settings, pool.get_executor()),
        history});
    shell->manage(state);
  }

  // The arguments must be valid JSON: parse throws on anything else, before the dispatcher is
  // reached.
  CommandResult run(std::string_view name, const std::string& args) {
    return dispatch_command(*shell, name, ordered_json::parse(args));
  }
  std::string settings_file() { return read_file(shell->config_path / "settings.json"); }
  // Needs a tray to exist, which the constructor sees to.
  TrayMenu tray() { return *shell->current_tray(); }

  // Declared before the shell, which takes its path, and therefore destroyed after the fixture's
  // own pointer to the shell.
  TempDir home;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(home.path());
  boost::asio::thread_pool pool{1};
  std::shared_ptr<CommandContext> state;
  std::shared_ptr<cups::JobHistory> history = std::make_shared<cups::JobHistory>();
};

// The text is compared whole, so the key order, the missing spaces and the absence of an empty
// profile_options are all checked.
TEST_F(Commands, GetSettingsIsCompactWithKeysInOrderAndNulls) {
  auto result = run("get_settings", "{}");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(dump_compact(*result),
            R"({"pair_token":"tok","profiles":{"label_cdek":"Zebra"},"lang":"pl"})");

  *state->settings->write() = Settings{};
  // The record was changed in memory with no file written, so the answer must come from memory.
  // Empty values appear as null or {}; their keys are not dropped.
  EXPECT_EQ(dump_compact(*run("get_settings", "{}")),
            R"({"pair_token":null,"profiles":{},"lang":null})");
}

TEST_F(Commands, SavingAnEmptyObjectClearsEverythingAndSwitchesTheTrayToEnglish) {
  ::setenv("LANG", "pl_PL.UTF-8", 1);  // after a save, no language means English, not the system's
  // The tray starts in Polish and LANG names Polish too, so English labels at the end prove both
  // that the menu was rebuilt and that the system's language was not used.
  auto result = run("save_settings", R"({"newSettings":{}})");
  ::unsetenv("LANG");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(state->settings->snapshot(), Settings{});
  // The file is indented by two spaces, unlike the compact answer, and it too writes empty values
  // as null.
  EXPECT_EQ(settings_file(),
            "{\n  \"pair_token\": null,\n  \"profiles\": {},\n  \"lang\": null\n}");
  EXPECT_EQ(labels(tray()), labels(tray_menu("en")));
}

TEST_F(Commands, SavingIgnoresAnExtraKeyAndReplacesTheRecordWhole) {
  // The page sends no pair_token, so the "tok" of the starting record must go, and so must the
  // label_cdek mapping: a save does not merge with what was there.
  auto result =
      run("save_settings",
          R"({"newSettings":{"profiles":{"receipt_a4":"HP"},"lang":"uk","theme":"dark"}})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const Settings expected{std::nullopt, {{"receipt_a4", "HP"}}, "uk", {}};
  EXPECT_EQ(state->settings->snapshot(), expected);
  // Read back through the loader, so the file is checked by meaning as well as by its text.
  EXPECT_EQ(config::load_settings(*shell), expected);
  // An unknown key must not reach the file either.
  EXPECT_EQ(settings_file().find("theme"), std::string::npos);
  EXPECT_EQ(labels(tray()), labels(tray_menu("uk")));
}

// A page opened before a pairing holds the old token: with keepToken its save leaves the agent's
// token as it is now, in memory and in the file; without, the page's token is taken.
TEST_F(Commands, KeepTokenKeepsTheAgentsCurrentToken) {
  // Plays a pairing that finished after the page had read its settings; only memory is changed
  // here.
  state->settings->write()->pair_token = "paired-meanwhile";
  const std::string stale = R"({"pair_token":"old","profiles":{},"lang":"pl"})";
  ASSERT_TRUE(run("save_settings", R"({"newSettings":)" + stale + R"(,"keepToken":true})"));
  EXPECT_EQ(state->settings->snapshot().pair_token, "paired-meanwhile");
  EXPECT_EQ(config::load_settings(*shell).pair_token, "paired-meanwhile");
  EXPECT_EQ(state->settings->snapshot().lang, "pl");

  ASSERT_TRUE(run("save_settings", R"({"newSettings":)" + stale + R"(,"keepToken":false})"));
  EXPECT_EQ(config::load_settings(*shell).pair_token, "old");
  // Without keepToken the save behaves as with false, so a page that sends no token clears the
  // stored one.
  ASSERT_TRUE(run("save_settings", R"({"newSettings":{"lang":"pl"}})"));
  EXPECT_EQ(config::load_settings(*shell).pair_token, std::nullopt);
}

// All cases run against one fixture, and the state is checked once after the loop, so a change
// made by any of them would show there.
TEST_F(Commands, BadArgumentsAreInvalidAndChangeNothing) {
  struct Case {
    const char* command;
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"save_settings", R"({})",
       "invalid args `newSettings` for command `save_settings`: missing required key newSettings"},
      {"save_settings", R"({"newSettings":"x"})",
       "invalid args `newSettings` for command `save_settings`: invalid type: expected a settings "
       "object"},
      {"save_settings", R"({"newSettings":{"profiles":{"label_cdek":7}}})",
       "invalid args `newSettings` for command `save_settings`: invalid type for "
       "`profiles.label_cdek`: expected a string"},
      {"save_settings", R"({"newSettings":{"pair_token":1}})",
       "invalid args `newSettings` for command `save_settings`: invalid type for `pair_token`: "
       "expected a string"},
      {"save_settings", R"({"newSettings":{},"keepToken":"yes"})",
       "invalid args `keepToken` for command `save_settings`: invalid type: expected a boolean"},
      {"pair_confirm", R"({})",
       "invalid args `confirmed` for command `pair_confirm`: missing required key confirmed"},
      {"pair_confirm", R"({"confirmed":"yes"})",
       "invalid args `confirmed` for command `pair_confirm`: invalid type: expected a boolean"},
  };
  // A dialog is open before the cases run, so the last check can tell that a refused pair_confirm
  // leaves it on screen.
  shell->ask_pairing(PairingDialog{.serial = 1, .app_name = "t"}, [](bool) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = run(c.command, c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().fault, CommandFault::invalid_argument);
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_EQ(state->settings->snapshot(), kInitial);
  EXPECT_FALSE(std::filesystem::exists(shell->config_path / "settings.json"));
  EXPECT_EQ(labels(tray()), labels(tray_menu("pl")));
  EXPECT_TRUE(shell->exists("pair_dialog"));
}

// A change of case, a trailing space, another spelling or an empty name must all miss; nothing is
// trimmed or folded before the lookup.
TEST_F(Commands, NamesMatchExactly) {
  for (const char* name :
       {"GET_SETTINGS", "get_settings ", "getSettings", "", "plugin:autostart|enable"}) {
    auto result = run(name, "{}");
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().fault, CommandFault::not_found) << name;
  }
  EXPECT_EQ(command_thread("pair_confirm"), CommandThread::main);
  EXPECT_EQ(command_thread("save_settings"), CommandThread::blocking);
}

TEST_F(Commands, FailedSaveKeepsMemoryFileAndTray) {
  write_file(home / "config", "not a folder");  // the settings folder cannot be created
  auto result = run("save_settings", R"({"newSettings":{"lang":"uk"}})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().fault, CommandFault::failed);
  // Error 20 is ENOTDIR: a part of the path is a plain file. The system's own text must reach the
  // page.
  EXPECT_EQ(result.error().message, "Not a directory (os error 20)");
  // As nothing reached the file, memory and tray must stay at the starting record, or the three
  // would disagree.
  EXPECT_EQ(state->settings->snapshot(), kInitial);
  EXPECT_EQ(labels(tray()), labels(tray_menu("pl")));
}

TEST_F(Commands, FailedTrayRebuildStillSaves) {
  // The fixture has already created the tray, so only the rebuild fails. The save still counts as
  // done: memory and file hold "uk" while the tray keeps its Polish labels.
  shell->fail_tray = true;
  auto result = run("save_settings", R"({"newSettings":{"lang":"uk"}})");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(state->settings->snapshot().lang, "uk");
  EXPECT_EQ(config::load_settings(*shell).lang, "uk");
  EXPECT_EQ(labels(tray()), labels(tray_menu("pl")));
}

// The first save is held inside its tray rebuild; the second must wait for it, whole, and win.
TEST_F(Commands, OverlappingSavesEndWithTheLaterOneEverywhere) {
  // The first promise tells the test that the first save has reached its tray rebuild; the second
  // holds it there until the test lets go.
  std::promise<void> first_in_tray, release_first;
  auto release = release_first.get_future().share();
  std::atomic<int> tray_calls{0};
  shell->before_set_tray_menu = [&](const TrayMenu&) {
    // Only the first rebuild is held. The second save's rebuild must pass straight through, and
    // set_value would throw if it were called twice.
    if (tray_calls++ == 0) {
      first_in_tray.set_value();
      release.wait();
    }
  };

  auto first = std::async(std::launch::async, [&] {
    return run("save_settings", R"({"newSettings":{"pair_token":"a","lang":"pl"}})");
  });
  // The second save starts only now, so which one is the later is certain and does not hang on
  // thread timing.
  first_in_tray.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return run("save_settings", R"({"newSettings":{"pair_token":"b","lang":"uk"}})");
  });
  // While the first holds the lock, the second cannot have finished.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  // Must be reached whatever the check above found, which is why that is an EXPECT: leaving the
  // test earlier would block in the destructor of a future whose save is still held.
  release_first.set_value();
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());

  // Everything comes from the second save. Neither save sent profiles, so the starting mapping is
  // gone as well.
  const Settings expected{"b", {}, "uk", {}};
  EXPECT_EQ(state->settings->snapshot(), expected);
  EXPECT_EQ(config::load_settings(*shell), expected);
  EXPECT_EQ(labels(tray()), labels(tray_menu("uk")));
}

TEST_F(Commands, SystemPrintersAreListedInOrderOrFailWithTheText) {
  FakeCups cups;
  // lpstat -e gives the names and their order, and lpstat -d names the default. The flag is set
  // where the two match, here on the second printer.
  cups.reply("lpstat", "-e", {.out = "Zebra_ZD420\nHP_LaserJet\n"});
  cups.reply("lpstat", "-d", {.out = "system default destination: HP_LaserJet\n"});
  auto listed = run("get_system_printers", "{}");
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(
      dump_compact(*listed),
      R"([{"name":"Zebra_ZD420","is_default":false},{"name":"HP_LaserJet","is_default":true}])");

  // Takes the place of the earlier reply to the same call. A non-zero exit must become an error,
  // not an empty list.
  cups.reply("lpstat", "-e", {.exit_code = 1});
  auto failed = run("get_system_printers", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fault, CommandFault::failed);
  EXPECT_EQ(failed.error().message, "lpstat -e failed");
}

TEST_F(Commands, RecentJobsAreTheLast20NewestFirst) {
  auto empty = run("get_recent_jobs", "{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(dump_compact(*empty), "[]");
  // With 25 jobs added, the newest 20 run from P25 at index 0 down to P6 at index 19; P1 to P5
  // fall outside the answer.
  for (int i = 1; i <= 25; ++i) history->add({.printer = "P" + std::to_string(i)});
  auto recent = run("get_recent_jobs", "{}");
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 20u);
  EXPECT_EQ((*recent)[0]["printer"], "P25");
  EXPECT_EQ((*recent)[19]["printer"], "P6");
  // The jobs were added with only a printer name, so this is the state a new record starts with.
  EXPECT_EQ((*recent)[0]["state"], "queued");
}

// Readiness comes from CUPS itself (tests/cups); here only a scheduler that isn't there.
TEST_F(Commands, PrintersStatusFailsWithCupsText) {
  const char* old = std::getenv("CUPS_SERVER");
  // Copied at once, because setenv may invalidate the pointer that getenv returned. The pointer
  // itself is then used only to tell unset from set.
  const std::string saved = old ? old : "";
  ::setenv("CUPS_SERVER", (home / "no-cups.sock").c_str(), 1);
  auto failed = run("get_printers_status", "{}");
  if (old)
    ::setenv("CUPS_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("CUPS_SERVER");
  // The assertions come after the variable is restored, as a failed ASSERT leaves the test at once
  // and would carry the changed value into later tests.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fault, CommandFault::failed);
  EXPECT_EQ(failed.error().message, "Can't reach the CUPS scheduler at " +
                                        (home / "no-cups.sock").string() +
                                        ": No such file or directory (os error 2)");
}

TEST_F(Commands, PairConfirmClosesTheDialogAndAnswersTheWaitingSessionOnce) {
  std::vector<std::optional<bool>> delivered;
  auto waiter = std::make_shared<int>(0);
  {
    // The lock covers only the hand-over. It is released before pair_confirm runs on this thread
    // and takes the pending answer.
    std::lock_guard lock(state->pairing->pending_mutex);
    state->pairing->pending.emplace(std::make_shared<pairing::PairAnswer>(
        waiter, [&](std::optional<bool> answer) { delivered.push_back(answer); }));
  }
  // The dialog's own callback does nothing, so whatever ends up in delivered came through the
  // pending answer.
  shell->ask_pairing(PairingDialog{.serial = 1, .app_name = "t"}, [](bool) {});

  auto result = run("pair_confirm", R"({"confirmed":true})");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->is_null());
  EXPECT_FALSE(shell->exists("pair_dialog"));
  EXPECT_EQ(delivered, std::vector<std::optional<bool>>{true});

  // A repeated confirm succeeds but finds no one waiting, so the first answer stands and the later
  // "no" is not delivered.
  ASSERT_TRUE(run("pair_confirm", R"({"confirmed":false})").has_value());
  EXPECT_EQ(delivered, std::vector<std::optional<bool>>{true});
}

}  // namespace

namespace {

// CUPS_SERVER pointed at a socket that isn't there, for the life of the object.
class NoCupsd {
 public:
  // The old value is copied before setenv can invalidate it. If the variable was unset, old_ stays
  // empty, which the destructor tells apart from a variable set to an empty string.
  explicit NoCupsd(const std::filesystem::path& socket) {
    if (const char* old = std::getenv("CUPS_SERVER")) old_ = old;
    ::setenv("CUPS_SERVER", socket.c_str(), 1);
  }
  // Runs on an early return from a failed ASSERT too, so the variable is restored on that path as
  // well.
  ~NoCupsd() {
    if (old_)
      ::setenv("CUPS_SERVER", old_->c_str(), 1);
    else
      ::unsetenv("CUPS_SERVER");
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

TEST_F(Commands, ProfileOptionsAreSavedShownAndBadOnesRefusedWithTheField) {
  auto saved = run("save_settings", R"({"newSettings":{"pair_token":"tok","profiles":{},
      "lang":"pl","profile_options":{"label_post":{"media":"Custom.100x150mm","scaling":"fit"},
      "receipt_a4":{}}}})");
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // receipt_a4 was sent with an empty options object and does not come back: a profile without any
  // option set is not kept.
  EXPECT_EQ(dump_compact(*run("get_settings", "{}")),
            R"({"pair_token":"tok","profiles":{},"lang":"pl","profile_options":)"
            R"({"label_post":{"media":"Custom.100x150mm","scaling":"fit"}}})");
  // Both the record and the exact file text are kept, to show below that the refused save touched
  // neither.
  const Settings before = state->settings->snapshot();
  const std::string file = settings_file();

  // The token in this request is valid. That it is not stored either shows that one bad field
  // refuses the whole record.
  auto refused = run("save_settings", R"({"newSettings":{"pair_token":"other",
      "profile_options":{"label_post":{"orientation":"sideways"}}}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fault, CommandFault::invalid_argument);
  EXPECT_EQ(refused.error().message,
            "invalid args `newSettings` for command `save_settings`: "
            "profile_options.label_post.orientation: \"sideways\" is not one of portrait, "
            "landscape");
  EXPECT_EQ(state->settings->snapshot(), before);
  EXPECT_EQ(settings_file(), file);
}

TEST_F(Commands, TestPrintGoesThroughTheQueueAtTheChosenSize) {
  // The context gets the sending end and the test keeps the receiving one in place of a print
  // worker. Nothing processes the jobs, so their records stay "queued".
  auto [sender, receiver] = queue::make_job_queue();
  state->jobs = sender;
  NoCupsd no_cupsd(home / "no-cups.sock");
  struct Case {
    const char* args;
    const char* printer;
    const char* format;
    std::vector<std::string> lp_options;
    const char* size_mark;  // what the document must hold for its size
  };
  // PDF sizes are in points of 1/72 inch: 100 mm / 25.4 * 72 = 283.46, and 150 mm gives 425.2. A
  // 4x6 inch page is 288 by 432, swapped for landscape, and the 4 in orientation-requested is
  // IPP's value for landscape. For ZPL, 203 dpi is about 8 dots per mm, so 800 by 1200 dots is a
  // label of 100 by 150 mm.
  const Case cases[] = {
      {R"({"profile":"label_post","printer":"Rollo","options":{"media":"Custom.100x150mm",
          "scaling":"fit"}})",
       "Rollo",
       "pdf",
       {"media=Custom.100x150mm", "print-scaling=fit"},
       "/MediaBox [0 0 283.46 425.2]"},
      // Landscape: the page is drawn wider than long.
      {R"({"profile":"label_post","printer":"Rollo","options":{"media":"Custom.4x6in",
          "orientation":"landscape"}})",
       "Rollo",
       "pdf",
       {"media=Custom.4x6in", "orientation-requested=4"},
       "/MediaBox [0 0 432 288]"},
      // No media and no CUPS to ask for the printer's default: A4.
      {R"({"profile":"receipt_a4","printer":"HP","options":{}})",
       "HP",
       "pdf",
       {},
       "/MediaBox [0 0 595.28 841.89]"},
      // ZPL: the mapped printer, no lp options, the label's own size at 203 dpi.
      {R"({"profile":"label_cdek","format":"zpl"})", "Zebra", "zpl", {}, "^PW800\n^LL1200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = run("print_test_page", c.args);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Takes the case's job out again, so the next case starts with an empty queue.
    auto job = receiver.receive();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->printer_name, c.printer);
    EXPECT_EQ(job->format, c.format);
    EXPECT_TRUE(job->decoded);
    EXPECT_EQ(job->lp_options, c.lp_options);
    // The data is the document itself, so its size can be searched for as plain text. On failure
    // only the first 400 bytes are printed.
    EXPECT_NE(job->data.find(c.size_mark), std::string::npos) << job->data.substr(0, 400);
    // The history lists the newest first, so the front is this case's record. The id ties it to
    // the queued job.
    const auto record = history->list().front();
    EXPECT_EQ(record.id, job->record);
    EXPECT_EQ(record.source, "test");
    EXPECT_EQ(record.printer, c.printer);
    EXPECT_EQ(record.state, "queued");
  }

  // Without options in the call, the saved ones of the profile apply.
  *state->settings->write() =
      Settings{{}, {{"label_post", "Rollo"}}, {}, {{"label_post", {"A6", "none", {}}}}};
  ASSERT_TRUE(run("print_test_page", R"({"profile":"label_post"})").has_value());
  auto job = receiver.receive();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->printer_name, "Rollo");
  // The third saved option is empty and adds no lp option.
  EXPECT_EQ(job->lp_options, (std::vector<std::string>{"media=A6", "print-scaling=none"}));
  // A6 is 105 by 148 mm, which gives 297.64 by 419.53 points.
  EXPECT_NE(job->data.find("/MediaBox [0 0 297.64 419.53]"), std::string::npos);
}

TEST_F(Commands, TestPrintFailuresSayWhyAndQueueNothing) {
  FakeCups cups;
  cups.reply("lpstat", "-e", {.out = "Zebra\n"});
  // The last case needs this reply: label_post has no mapping in the starting settings and the
  // call names no printer, so the system default is all that is left to try.
  cups.reply("lpstat", "-d", {.out = "no system default destination\n"});
  auto [sender, receiver] = queue::make_job_queue();
  state->jobs = sender;
  struct Case {
    const char* args;
    CommandFault fault;
    const char* message;
  };
  // The bad media name is reported under profile_options.label_post, the same form of path a
  // refused save uses, although here it came in as options.
  const Case cases[] = {
      {R"({})", CommandFault::invalid_argument,
       "invalid args `profile` for command `print_test_page`: missing required key profile"},
      {R"({"profile":"label_post","format":"png"})", CommandFault::invalid_argument,
       "invalid args `format` for command `print_test_page`: expected \"pdf\" or \"zpl\""},
      {R"({"profile":"label_post","printer":"Rollo","options":{"media":"A4;rm"}})",
       CommandFault::invalid_argument,
       "invalid args `options` for command `print_test_page`: profile_options.label_post.media: "
       "\"A4;rm\" is not a media name (letters, digits, '.', '_' and '-', at most 64)"},
      {R"({"profile":"label_post"})", CommandFault::failed,
       "Profile 'label_post' is not configured and no default printer found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = run("print_test_page", c.args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().fault, c.fault);
    EXPECT_EQ(result.error().message, c.message);
  }
  // None of these calls got as far as making a record.
  EXPECT_TRUE(history->list().empty());

  // A queue that is gone: the record says so, as for any job that never reached CUPS.
  receiver.close();
  // label_cdek is mapped to Zebra in the starting settings, so finding a printer succeeds and only
  // the closed queue can fail the call.
  auto refused = run("print_test_page", R"({"profile":"label_cdek","format":"zpl"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Failed to queue print job");
  // Unlike the refusals above, this job has a record by the time queueing fails, and it must not
  // be left as "queued".
  EXPECT_EQ(history->list().front().state, "failed");
}

namespace {

// The cloud link as the pages read it; "check now" ends the loop's wait and answers at once.
TEST_F(Commands, CloudStatusAndCheckNow) {
  // The fixture sets no cloud link, so the command must answer with an error and not touch an
  // empty pointer.
  auto missing = run("get_cloud_status", "{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().fault, CommandFault::failed);
  EXPECT_EQ(missing.error().message, "The cloud link is not available");

  state->cloud = std::make_shared<poller::CloudLink>();
  poller::CloudLink& link = *state->cloud;
  link.set_refused("HTTP 401 Unauthorized");
  // The page's calls during the loop's 60 s wait.
  const auto woken = link.wait(60s, {}, [&](std::chrono::milliseconds) {
    // These calls are made from inside the wait, so the test needs no second thread to play the
    // page and does not sit through a real minute.
    auto told = run("get_cloud_status", "{}");
    auto checked = told ? run("check_cloud_now", "{}") : told;
    // An ASSERT cannot be used here: it returns without a value, and this lambda must return a
    // bool.
    if (!told || !checked) {
      ADD_FAILURE() << "a cloud command failed";
      return true;
    }
    // The two times differ from run to run, so they are spliced into the expected text and the
    // rest is compared exactly. next comes from the answer itself, so all that is checked of it is
    // that it is a string.
    const std::string since = poller::cloud_status_to_json(link.status())["since"];
    const std::string next = (*told)["next_try"];
    EXPECT_EQ(dump_compact(*told),
              R"({"state":"token_refused","since":")" + since +
                  R"(","reason":"HTTP 401 Unauthorized","cause":null,"last_answer":null,)"
                  R"("jobs_today":0,"next_try":")" +
                  next + R"(","paused_until":null,"checking":false})");
    // Once a check is asked for, the try is due now, so there is no later time to show.
    EXPECT_EQ((*checked)["checking"], true);
    EXPECT_TRUE((*checked)["next_try"].is_null());
    return true;
  });
  EXPECT_EQ(woken, poller::CloudLink::Woken::checked);  // the loop's wait ends as asked
  link.polling();
  // A poll under way: asking again changes nothing for the loop.
  EXPECT_EQ((*run("check_cloud_now", "{}"))["checking"], true);
  // The request made during the poll must not be left over as a wake-up: this wait has to run out,
  // where a leftover one would end it as checked.
  EXPECT_EQ(link.wait(4s, {}, [](auto) { return true; }), poller::CloudLink::Woken::over);
}

}  // namespace
