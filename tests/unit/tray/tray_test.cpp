/*
 * Checks the tray's language choice, menu, clicks and status text against a fake shell that
 * records what is done to it. The functions that build text are called directly, with tables of
 * inputs and the exact strings expected. The two watch tests run watch_tray_status in a second
 * thread, change the job history or the cloud link from the test thread, and wait for the recorded
 * tooltips to grow. The recorded tooltips are shared by both threads, so they are read under the
 * shell's mutex. Each change has to be seen before the next is made, or two of them could merge
 * into one tooltip.
 */
#include "tray.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_shell.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace {

// Keeps the labels in menu order, so that a whole menu compares as one vector.
std::vector<std::string> labels(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) out.push_back(item.label);
  return out;
}

// Only the first two letters decide, in either case, and what is not Polish or Ukrainian falls
// back to English, a value too short to hold two letters included. The test changes LANG for the
// whole process and leaves it unset at the end.
TEST(TrayLanguage, DetectedFromLang) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {nullptr, "en"},       {"pl_PL.UTF-8", "pl"},
      {"PL_PL", "pl"},       {"uk_UA.UTF-8", "uk"},
      {"UK_ua", "uk"},       {"pt_BR.UTF-8", "en"},
      {"ru_RU.UTF-8", "en"}, {"C", "en"},
      {"p", "en"},           {"", "en"},
  };
  for (const auto& [value, expected] : cases) {
    // A null value stands for an unset variable, which is a different case from the empty string
    // in the last row.
    if (value)
      ::setenv("LANG", value, 1);
    else
      ::unsetenv("LANG");
    EXPECT_EQ(detect_system_lang(), expected) << (value ? value : "(unset)");
  }
  ::unsetenv("LANG");
}

TEST(TrayMenu, ThreeItemsInOrderWithLabelsByExactLanguage) {
  // The ids must be the same whatever the language, because on_tray_click tells the items apart by
  // id and not by label.
  for (const auto* lang : {"en", "pl", "uk", "PL", "ru", ""}) {
    const TrayMenu menu = tray_menu(lang);
    // Asserted before the items are indexed, so a shorter menu fails here and is not read past its
    // end.
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_EQ(menu.items[0].id, "settings");
    EXPECT_EQ(menu.items[1].id, "logs");
    EXPECT_EQ(menu.items[2].id, "quit");
  }
  EXPECT_EQ(labels(tray_menu("pl")),
            (std::vector<std::string>{"Ustawienia", "Otwórz logi", "Zakończ"}));
  EXPECT_EQ(labels(tray_menu("uk")),
            (std::vector<std::string>{"Налаштування", "Відкрити логи", "Вийти"}));
  const std::vector<std::string> english{"Settings", "Open logs", "Quit"};
  EXPECT_EQ(labels(tray_menu("en")), english);
  EXPECT_EQ(labels(tray_menu("PL")), english);  // the settings value is not lowered
  EXPECT_EQ(labels(tray_menu("ru")), english);
}

TEST(TrayMenu, UpdateReplacesTheMenuAndReportsTheShellsError) {
  TempDir home;
  FakeShell shell(home.path());
  ASSERT_TRUE(shell.create_tray(tray_menu("en"), nullptr));
  // The menu goes from English to Ukrainian, so the label checked next can only come from the
  // update.
  ASSERT_TRUE(update_tray_menu(shell, "uk"));
  EXPECT_EQ(labels(*shell.current_tray())[0], "Налаштування");
  // From here the fake refuses the tray, so the update must report failure and the Ukrainian menu
  // must stay in place, not be lost or half replaced.
  shell.fail_tray = true;
  EXPECT_FALSE(update_tray_menu(shell, "pl"));
  EXPECT_EQ(labels(*shell.current_tray())[0], "Налаштування");
}

TEST(TrayClicks, SettingsShowsAndFocusesLogsOpensTheFolderQuitExitsZero) {
  TempDir home;
  FakeShell shell(home.path());
  shell.has_windows = false;
  on_tray_click(shell, "settings");  // no windows: nothing happens
  EXPECT_FALSE(shell.exists("main"));
  shell.has_windows = true;
  on_tray_click(shell, "settings");
  EXPECT_TRUE(shell.windows["main"].visible);
  EXPECT_TRUE(shell.windows["main"].focused);

  on_tray_click(shell, "logs");  // the folder need not exist: the opener deals with that
  // Comparing the whole list also shows that the folder was opened once and that the settings
  // clicks opened nothing.
  EXPECT_EQ(shell.opened, (std::vector<std::filesystem::path>{shell.log_path}));

  on_tray_click(shell, "unknown");
  // Checked before the quit click, so that the 0 below is known to come from quit and not from an
  // id the handler does not know.
  EXPECT_FALSE(shell.exit_code.has_value());
  on_tray_click(shell, "quit");
  EXPECT_EQ(shell.exit_code, 0);
}

// A printer gets a line when it is stopped, refuses jobs or reports a trouble such as an empty
// tray. The line ends with the printer's own message if there is one, and otherwise with a word
// for its state. The last job gets a line only if it ended badly, and that line comes after the
// printers.
TEST(TrayTooltip, NamesMappedPrintersThatNeedAttentionAndABadLastJob) {
  const cups::PrinterStatus ready{"Office", "idle", true, {}, ""};
  // A message alone is no trouble: this one is left out of the tooltip because the printer is
  // working normally.
  const cups::PrinterStatus busy{"Office", "printing", true, {}, "Printing page 1"};
  // The state is idle and jobs are accepted, so only the reason `media-empty-error` can bring this
  // printer into the tooltip.
  const cups::PrinterStatus empty{"Zebra", "idle", true, {"media-empty-error"}, "Out of labels"};
  // With no message to show, the text falls back to the state, as `stopped` or its translation.
  const cups::PrinterStatus paused{"Zebra", "stopped", true, {"paused"}, ""};
  const cups::PrinterStatus refusing{"Zebra", "idle", false, {}, ""};
  cups::JobRecord completed{.printer = "Zebra", .state = "completed"};
  // Has a reason but no message, so the reason is what the tooltip shows. The failed job below has
  // a message, and that is shown.
  cups::JobRecord aborted{
      .printer = "Zebra", .state = "aborted", .reason = "job-aborted-by-system"};
  cups::JobRecord failed{.printer = "Office", .state = "failed", .message = "lp failed: no queue"};
  struct Case {
    const char* lang;
    std::vector<cups::PrinterStatus> mapped;
    std::optional<cups::JobRecord> last;
    const char* text;
  };
  // Texts are compared whole, line breaks included. The first line is the same in each language,
  // and an unknown language such as `de` gets the English text.
  const Case cases[] = {
      {"en", {ready, busy}, completed, "Print Agent"},
      {"en", {}, std::nullopt, "Print Agent"},
      {"en",
       {ready, empty},
       std::nullopt,
       "Print Agent\nPrinter Zebra needs attention: Out of labels"},
      {"en", {paused}, std::nullopt, "Print Agent\nPrinter Zebra needs attention: stopped"},
      {"en",
       {refusing},
       std::nullopt,
       "Print Agent\nPrinter Zebra needs attention: not accepting jobs"},
      {"en", {}, aborted, "Print Agent\nLast job on Zebra was aborted: job-aborted-by-system"},
      {"en",
       {empty},
       failed,
       "Print Agent\nPrinter Zebra needs attention: Out of labels\n"
       "Last job on Office failed: lp failed: no queue"},
      {"pl",
       {paused},
       aborted,
       "Print Agent\nDrukarka Zebra wymaga uwagi: zatrzymana\n"
       "Ostatnie zadanie na Zebra przerwane: job-aborted-by-system"},
      {"uk",
       {refusing},
       failed,
       "Print Agent\nПринтер Zebra потребує уваги: не приймає завдань\n"
       "Останнє завдання на Office не вдалося: lp failed: no queue"},
      {"de", {paused}, std::nullopt, "Print Agent\nPrinter Zebra needs attention: stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.lang, c.mapped, c.last), c.text) << c.text;
}

// With nothing mapped CUPS is never asked; a job's end, told through the wake, shows at once.
TEST(TrayTooltip, WatchSetsTheTextWhenItChangesAndStopsPromptly) {
  TempDir home;
  FakeShell shell(home.path());
  config::Settings english;
  english.lang = "en";
  config::SharedSettings settings(english);
  cups::JobHistory history;
  TrayStatusWake wake;
  std::stop_source stop;
  // The interval is an hour, so within this test a tooltip can come only from the first look or
  // from a notify. The thread holds references to the locals above and must be joined before they
  // go out of scope.
  std::thread watch([&] {
    watch_tray_status(shell, settings, history, wake, std::chrono::hours(1), stop.get_token());
  });
  // Returns a copy made under the shell's mutex, because the watch thread may be adding to the
  // list at the same moment.
  auto tooltips = [&] {
    std::lock_guard lock(shell.mutex());
    return shell.tooltips;
  };
  // Waits until n tooltips have been set in all since the start. A timeout is not reported here:
  // the comparison at the end of the test shows which text is lacking.
  auto wait_for = [&](std::size_t n) {
    (void)wait_until([&] { return tooltips().size() >= n; }, std::chrono::seconds(5));
  };
  // The first look must be over before a job is added. Otherwise it could find the aborted job
  // already there, and the plain text would never be recorded.
  wait_for(1);
  const auto id = history.add({.printer = "Zebra", .state = "aborted", .message = "jammed"});
  wake.notify();
  wait_for(2);
  history.update(id, [](cups::JobRecord&) {});  // no change: no new tooltip
  wake.notify();
  // A window for a wrong tooltip to show in: nothing tells that a look found nothing new.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A job that ended well replaces the jam as the last one, so the tooltip goes back to the plain
  // name.
  history.add({.printer = "Zebra", .state = "completed"});
  wake.notify();
  wait_for(3);
  // The job told is the last to end, not the last queued: an older job's jam is news.
  const auto older = history.add({.printer = "Office", .state = "processing"});
  // Queued second but ended first. With neither message nor reason, the state stands in for the
  // detail, which gives `canceled: canceled` in the expected text.
  const auto newer = history.add({.printer = "Zebra", .state = "pending"});
  history.update(newer, [](cups::JobRecord& r) { r.state = "canceled"; });
  wake.notify();
  wait_for(4);
  // This job was queued before the canceled one but ends after it, so its message must take over
  // the tooltip.
  history.update(older, [](cups::JobRecord& r) {
    r.state = "aborted";
    r.message = "out of toner";
  });
  wake.notify();
  wait_for(5);
  // The watch is by now waiting out its hour, so the stop request has to wake it. A join in under
  // a second shows that it does.
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  watch.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  // The list must match exactly, so the notify without a change is covered too: a repeated tooltip
  // would make a sixth entry.
  EXPECT_EQ(tooltips(), (std::vector<std::string>{
                            "Print Agent", "Print Agent\nLast job on Zebra was aborted: jammed",
                            "Print Agent", "Print Agent\nLast job on Zebra was canceled: canceled",
                            "Print Agent\nLast job on Office was aborted: out of toner"}));
}

// A cloud link in trouble: one line first, in the tray's language, and the attention mark.
TEST(TrayTooltip, TellsCloudTroubleWithWhatToDoAndMarksTheIcon) {
  using poller::LinkState;
  const cups::PrinterStatus empty{"Zebra", "idle", true, {"media-empty-error"}, "Out of labels"};
  const cups::PrinterStatus ready{"Office", "idle", true, {}, ""};
  // Builds a link status from the state alone, or with the client's text and a named cause where
  // the wording depends on them.
  auto cloud = [](LinkState state, std::string reason = {},
                  std::optional<oms::NoAnswer> cause = std::nullopt) {
    poller::CloudStatus status;
    status.state = state;
    status.reason = std::move(reason);
    status.cause = cause;
    return status;
  };
  // The reason is given but does not appear in any expected text, because for this state the
  // tooltip explains the trouble in its own words.
  const auto unexpected = cloud(LinkState::unexpected_answer, "HTTP 200 OK");
  const auto outdated = cloud(LinkState::outdated);
  struct Case {
    const char* lang;
    poller::CloudStatus cloud;
    std::vector<cups::PrinterStatus> mapped;
    const char* text;
    bool attention;
  };
  // A connected link and one never paired add no line and no mark. For an unreachable link a named
  // cause replaces the reason, so `Timeout was reached` shows as the Polish words for a timeout.
  // With no cause, or with `other`, the reason itself is shown.
  const Case cases[] = {
      {"en", cloud(LinkState::connected), {ready}, "Print Agent", false},
      {"en", cloud(LinkState::not_paired), {}, "Print Agent", false},
      {"en",
       cloud(LinkState::connected),
       {empty},
       "Print Agent\nPrinter Zebra needs attention: Out of labels",
       true},
      {"en",
       cloud(LinkState::token_refused, "HTTP 401 Unauthorized"),
       {ready},
       "Print Agent\nCloud printing stopped: the OMS refused this pairing. Pair again.",
       true},
      {"en",
       cloud(LinkState::unreachable, "Couldn't connect to server"),
       {empty},
       "Print Agent\nCloud printing interrupted: can't reach the OMS (Couldn't connect to server). "
       "Retrying automatically.\nPrinter Zebra needs attention: Out of labels",
       true},
      {"en",
       outdated,
       {},
       "Print Agent\nCloud printing paused: this Print Agent is outdated. Update it with your "
       "system's software updates.",
       true},
      // The cause said once, in words; the client's own short words when it has no name.
      {"en",
       cloud(LinkState::unreachable, "Couldn't connect to server", oms::NoAnswer::refused),
       {},
       "Print Agent\nCloud printing interrupted: can't reach the OMS (connection refused). "
       "Retrying automatically.",
       true},
      {"pl",
       cloud(LinkState::unreachable, "Timeout was reached", oms::NoAnswer::timed_out),
       {},
       "Print Agent\nDrukowanie z chmury przerwane: brak połączenia z OMS (przekroczono limit "
       "czasu). Agent ponawia próby automatycznie.",
       true},
      {"uk",
       cloud(LinkState::unreachable, "Couldn't resolve host name", oms::NoAnswer::name_not_found),
       {},
       "Print Agent\nХмарний друк перервано: немає зв'язку з OMS (ім'я не знайдено в DNS). "
       "Агент повторює спроби автоматично.",
       true},
      {"en",
       cloud(LinkState::unreachable, "SSL connect error", oms::NoAnswer::other),
       {},
       "Print Agent\nCloud printing interrupted: can't reach the OMS (SSL connect error). "
       "Retrying automatically.",
       true},
      {"en",
       unexpected,
       {},
       "Print Agent\nCloud printing interrupted: the OMS answered, but not with a job list "
       "(perhaps a maintenance page or a proxy). Retrying automatically.",
       true},
      {"pl",
       unexpected,
       {},
       "Print Agent\nDrukowanie z chmury przerwane: OMS odpowiada, ale nie listą zadań (może to "
       "strona konserwacji albo serwer proxy). Agent ponawia próby automatycznie.",
       true},
      {"uk",
       unexpected,
       {},
       "Print Agent\nХмарний друк перервано: OMS відповідає, але не списком завдань (можливо, це "
       "сторінка технічного обслуговування або проксі). Агент повторює спроби автоматично.",
       true},
      {"pl",
       outdated,
       {},
       "Print Agent\nDrukowanie z chmury wstrzymane: ten Print Agent jest nieaktualny. "
       "Zaktualizuj go przez aktualizacje oprogramowania systemu.",
       true},
      {"uk",
       outdated,
       {},
       "Print Agent\nХмарний друк призупинено: цей Print Agent застарів. Оновіть його через "
       "оновлення програм вашої системи.",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_tooltip(c.lang, c.mapped, std::nullopt, &c.cloud), c.text) << c.text;
    // The mark depends on the printers and the link together: an empty printer sets it while the
    // link is connected, and link trouble sets it with no printer mapped.
    EXPECT_EQ(tray_attention(c.mapped, &c.cloud), c.attention) << c.text;
  }
}

// The link's change wakes the watch: the tooltip and the mark follow at once, both ways.
TEST(TrayTooltip, WatchFollowsTheCloudLink) {
  TempDir home;
  FakeShell shell(home.path());
  config::Settings english;
  english.lang = "en";
  config::SharedSettings settings(english);
  cups::JobHistory history;
  TrayStatusWake wake;
  // The link calls this on a change, and that is what gets the watch to look again before its hour
  // is up. The callback refers to wake, so wake is declared first and outlives the link.
  poller::CloudLink link([&wake] { wake.notify(); });
  std::stop_source stop;
  std::thread watch([&] {
    watch_tray_status(shell, settings, history, wake, std::chrono::hours(1), stop.get_token(),
                      &link);
  });
  // Copies both lists under one lock, so that they belong to the same moment.
  auto seen = [&] {
    std::lock_guard lock(shell.mutex());
    return std::pair(shell.tooltips, shell.attention);
  };
  auto wait_for = [&](std::size_t n) {
    (void)wait_until([&] { return seen().first.size() >= n; }, std::chrono::seconds(5));
  };
  // Each step waits for its own tooltip. If the link were refused and connected again between two
  // looks, the watch would see no change and the refusal would be missing from the list.
  wait_for(1);
  link.set_refused("HTTP 403 Forbidden");
  wait_for(2);
  link.set_connected();
  wait_for(3);
  stop.request_stop();
  watch.join();
  // The reason `HTTP 403 Forbidden` is not shown: the refusal text tells the user what to do
  // instead.
  EXPECT_EQ(seen().first,
            (std::vector<std::string>{
                "Print Agent",
                "Print Agent\nCloud printing stopped: the OMS refused this pairing. Pair again.",
                "Print Agent"}));
  // Two entries against three tooltips: the first look finds no trouble and sets no mark, then the
  // refusal turns it on and the new connection turns it off. The list is read after the join, when
  // the watch can no longer add to it.
  EXPECT_EQ(seen().second, (std::vector<bool>{true, false}));
}

}  // namespace
