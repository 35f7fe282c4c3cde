/*
 * Tests how failed jobs and printer faults become notices for the user. Incidents turns events and
 * the time into notices to show or close; Notifier feeds it from the job history and printer
 * statuses and passes the results to a shell. The tests go from the bare rules and their wording
 * to the Notifier with a fake shell, then to the tray watcher, which runs on its own thread and is
 * woken by the Notifier's change callback, and last to the shell without a display. Where quiet
 * time matters, the clock is moved by hand, so nothing waits for it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_shell.hpp"
#include "headless/headless_shell.hpp"
#include "log_capture.hpp"
#include "notify/incidents.hpp"
#include "notify/notifier.hpp"
#include "temp_dir.hpp"
#include "tray.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using notify::Incidents;
using notify::JobFailure;
using notify::NoticeChange;
using notify::PrinterFault;

// The function from clock() captures this, so the object must stay in place and outlive whatever
// holds that function. Changing now is seen at the next call.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  notify::Clock clock() {
    return [this] { return now; };
  }
};

// "show 1: title | body" (body lines joined with " / ") or "close 1".
std::vector<std::string> described(const std::vector<NoticeChange>& changes) {
  std::vector<std::string> out;
  for (const auto& change : changes) {
    const Notice& n = change.notice;
    // A close is described by its id alone; the other fields of its notice are not compared.
    if (change.kind == NoticeChange::Kind::close) {
      out.push_back("close " + std::to_string(n.id));
      continue;
    }
    std::string body = n.body;
    // Each search starts from the beginning again, which ends because the replacement holds no
    // newline.
    for (auto at = body.find('\n'); at != std::string::npos; at = body.find('\n'))
      body.replace(at, 1, " / ");
    out.push_back("show " + std::to_string(n.id) + ": " + n.title + " | " + body +
                  (n.lasting ? " [lasting]" : ""));
  }
  return out;
}

// Kind, message and remedy. The kind selects the translated words; the lower-case texts serve for
// kinds that have none.
const PrinterFault kPaperOut{"paper_out", "out of labels", "load labels"};
const PrinterFault kHeadOpen{"head_open", "the print head is open", "close the print head"};
const std::string kTodo = "Check the printer in Print Agent's settings, then print again.";

// One run of events through the rules, each with the time it comes at and what the merchant
// is to see then.
TEST(Incidents, OneNotificationPerIncident) {
  FakeClock time;
  Incidents rules(time.clock());
  auto fail = [&](JobFailure failure) { return rules.job_failed(failure, "en"); };
  auto fault = [&](const std::string& printer, const PrinterFault& f) {
    return rules.printer_fault(printer, f, "en");
  };
  // The time is counted from the start of the run, not from the step before. The event is a
  // function so that it runs only once the clock has been set for its step.
  struct Step {
    std::chrono::minutes at;
    const char* what;
    std::function<std::vector<NoticeChange>()> event;
    std::vector<std::string> seen;
  };
  const std::string lp_down = "lp failed: lp: Unable to connect";
  // The steps share one Incidents, so their order matters: ids count up with each new incident,
  // and a repeated id means the shown notice is replaced. For the lp failure on Zebra, the one at
  // 10 min comes 9 min after the last and raises notice 1 to 3 jobs; the one at 21 min comes 11
  // min after and opens notice 7. A changed fault keeps its id but starts without a job count:
  // notice 4 drops its 2 jobs when the head opens.
  const std::vector<Step> steps = {
      {0min,
       "a job fails",
       [&] { return fail({.printer = "Zebra", .why = lp_down}); },
       {"show 1: Printing failed on Zebra | " + lp_down + " / " + kTodo}},
      {1min,
       "another for the same cause: the same notification, with a count",
       [&] { return fail({.printer = "Zebra", .why = lp_down}); },
       {"show 1: Printing failed on Zebra (2 jobs) | " + lp_down + " / " + kTodo}},
      {1min,
       "another cause on that printer: its own",
       [&] { return fail({.printer = "Zebra", .state = "aborted"}); },
       {"show 2: Printing failed on Zebra | CUPS aborted the job. / " + kTodo}},
      {1min,
       "the first cause on another printer: its own",
       [&] { return fail({.printer = "Office", .why = lp_down}); },
       {"show 3: Printing failed on Office | " + lp_down + " / " + kTodo}},
      {2min,
       "the label printer runs out of labels",
       [&] { return fault("Zebra", kPaperOut); },
       {"show 4: Printer Zebra needs attention | Out of labels. Load labels. [lasting]"}},
      {3min, "still out of labels: nothing new", [&] { return fault("Zebra", kPaperOut); }, {}},
      {3min,
       "a job fails for it: counted on the fault's notification",
       [&] { return fail({.printer = "Zebra", .why = "x", .fault_kind = "paper_out"}); },
       {"show 4: Printer Zebra needs attention | Out of labels. Load labels. / "
        "Jobs that failed because of it: 1 [lasting]"}},
      {3min,
       "one whose message names the fault: the same",
       [&] { return fail({.printer = "Zebra", .why = "Printer says: Out of labels"}); },
       {"show 4: Printer Zebra needs attention | Out of labels. Load labels. / "
        "Jobs that failed because of it: 2 [lasting]"}},
      {4min,
       "the fault changes: the same notification, new words",
       [&] { return fault("Zebra", kHeadOpen); },
       {"show 4: Printer Zebra needs attention | The print head is open. Close the print head. "
        "[lasting]"}},
      {5min,
       "ready again: its notification goes",
       [&] { return rules.printer_ready("Zebra"); },
       {"close 4"}},
      {5min, "ready twice: nothing", [&] { return rules.printer_ready("Zebra"); }, {}},
      {6min,
       "out of labels again: a new incident",
       [&] { return fault("Zebra", kPaperOut); },
       {"show 5: Printer Zebra needs attention | Out of labels. Load labels. [lasting]"}},
      {6min,
       "a fault we have no words for: the printer's own",
       [&] {
         // This kind has no translation, so the expected text is these two phrases, each with a
         // capital and a full stop added.
         return fault("Office", {"under_temperature", "the print head is too cold",
                                 "wait until it warms up"});
       },
       {"show 6: Printer Office needs attention | The print head is too cold. Wait until it "
        "warms up. [lasting]"}},
      {10min,
       "the first cause again, within the quiet time: still its count",
       [&] { return fail({.printer = "Zebra", .why = lp_down}); },
       {"show 1: Printing failed on Zebra (3 jobs) | " + lp_down + " / " + kTodo}},
      {21min,
       "after more than the quiet time: a new incident",
       [&] { return fail({.printer = "Zebra", .why = lp_down}); },
       {"show 7: Printing failed on Zebra | " + lp_down + " / " + kTodo}},
      {21min,
       "a job printed there: its failures are over",
       [&] {
         // Printing yields no notice to compare, hence the empty list. Its effect shows in the
         // next step, where the same cause in the same minute gets notice 8 instead of a count on
         // 7.
         rules.job_printed("Zebra");
         return std::vector<NoticeChange>{};
       },
       {}},
      {21min,
       "so the same cause is news again",
       [&] { return fail({.printer = "Zebra", .why = lp_down}); },
       {"show 8: Printing failed on Zebra | " + lp_down + " / " + kTodo}},
      {22min,
       "the other printer's, 21 minutes after its first: a new incident too",
       [&] { return fail({.printer = "Office", .why = lp_down}); },
       {"show 9: Printing failed on Office | " + lp_down + " / " + kTodo}},
  };
  const auto start = time.now;
  for (const auto& step : steps) {
    time.now = start + step.at;
    EXPECT_EQ(described(step.event()), step.seen) << step.what;
  }
  // Job events leave the faults alone: Zebra is still out of labels since 6 min and Office still
  // too cold.
  ASSERT_EQ(rules.faults().size(), 2u);
  EXPECT_EQ(rules.faults().at("Zebra"), kPaperOut);
}

TEST(Incidents, WordsInTheTraysLanguage) {
  const JobFailure lp{.printer = "Zebra", .why = "lp failed: no queue"};
  const JobFailure canceled{.printer = "Zebra", .state = "canceled"};
  struct Case {
    const char* lang;
    Notice notice;
    const char* title;
    const char* body;
    const char* action;
  };
  // The notices are built directly, without Incidents or a clock. A job count of 1 leaves the
  // title bare and 3 adds the number; a fault count of 0 leaves out the line about failed jobs and
  // 2 adds it. A job without a message is described by its CUPS state. German falls back to
  // English, and ribbon_out gets its words from the kind alone, as its texts are empty.
  const Case cases[] = {
      {"pl", notify::job_notice(1, lp, 1, "pl"), "Drukowanie na Zebra nie powiodło się",
       "lp failed: no queue\nSprawdź drukarkę w ustawieniach Print Agent, a potem wydrukuj "
       "ponownie.",
       "Ustawienia"},
      {"uk", notify::job_notice(1, canceled, 3, "uk"),
       "Друк на Zebra не вдався (кількість завдань: 3)",
       "Завдання скасовано в CUPS.\nПеревірте принтер у налаштуваннях Print Agent, потім "
       "надрукуйте ще раз.",
       "Налаштування"},
      {"pl", notify::fault_notice(2, "Zebra", kHeadOpen, 2, "pl"), "Drukarka Zebra wymaga uwagi",
       "Głowica drukująca jest otwarta. Zamknij głowicę drukującą.\nZadania nieudane z tego "
       "powodu: 2",
       "Ustawienia"},
      {"uk", notify::fault_notice(2, "Zebra", {"paused", "paused", "press pause"}, 0, "uk"),
       "Принтер Zebra потребує уваги", "Принтер призупинено. Натисніть кнопку паузи.",
       "Налаштування"},
      {"uk", notify::fault_notice(2, "Zebra", kPaperOut, 0, "uk"), "Принтер Zebra потребує уваги",
       "Закінчилися етикетки. Завантажте етикетки.", "Налаштування"},
      {"de", notify::fault_notice(2, "Zebra", {"ribbon_out", "", ""}, 0, "de"),
       "Printer Zebra needs attention", "The ribbon has run out. Load a new ribbon.", "Settings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.notice.title, c.title) << c.lang;
    EXPECT_EQ(c.notice.body, c.body) << c.lang;
    EXPECT_EQ(c.notice.action, c.action) << c.lang;
  }
}

// The agent's wiring: the job history tells every end; the shell shows, replaces and closes;
// a click opens the settings window; the tray's mark follows the printers' faults.
TEST(Notifier, TellsTheShellWhatTheHistoryAndThePrintersSay) {
  TempDir home;
  FakeShell shell(home.path());
  FakeClock time;
  std::string lang = "en";
  int changed = 0;
  // The language is asked for again as notices are made, so assigning lang later changes the next
  // ones. The second callback counts changes of the printers' faults.
  notify::Notifier notifier(shell, [&] { return lang; }, [&] { ++changed; }, time.clock());
  cups::JobHistory history;
  // Must be set before the first add, since a record added in a final state is reported right
  // away.
  history.set_on_end([&](const cups::JobRecord& job) { notifier.job_ended(job); });
  // Copies the list under the shell's lock, so the checks can read it after the lock is released.
  auto calls = [&] {
    std::lock_guard lock(shell.mutex());
    return shell.notices;
  };

  // A local job that lp refused, then a cloud job CUPS aborted for the same reason.
  history.add({.source = "local", .printer = "Zebra", .state = "failed", .message = "lp: down"});
  const auto cloud = history.add({.source = "cloud", .printer = "Zebra", .state = "sent"});
  history.update(cloud, [](cups::JobRecord& job) { job.state = "processing"; });
  EXPECT_EQ(calls().size(), 1u) << "no end yet";
  // The same printer and the same text as the local job, so it joins that incident although its
  // source differs.
  history.update(cloud, [](cups::JobRecord& job) {
    job.state = "failed";
    job.message = "lp: down";
  });
  // Not the merchant's jobs to be told of here, or no failure.
  history.add({.source = "test", .printer = "Zebra", .state = "failed", .message = "lp: down"});
  // Neither this nor the test job above reaches the shell, so three calls are expected below: two
  // for Zebra's one incident and one for Office.
  history.add({.source = "local", .printer = "Zebra", .state = "unknown"});
  lang = "pl";
  history.add({.source = "cloud",
               .printer = "Office",
               .state = "aborted",
               .reason = "job-aborted-by-system"});
  ASSERT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[0].notice.id, calls()[1].notice.id);
  EXPECT_EQ(calls()[1].notice.title, "Printing failed on Zebra (2 jobs)");
  EXPECT_EQ(calls()[2].notice.title, "Drukowanie na Office nie powiodło się");
  // The reason has 21 characters, plus the newline. With no message given, it becomes the first
  // line of the body.
  EXPECT_EQ(calls()[2].notice.body.substr(0, 22), "job-aborted-by-system\n");

  // A job that completed on Zebra: the next failure there is a new notification.
  history.add({.source = "local", .printer = "Zebra", .state = "completed"});
  history.add({.source = "local", .printer = "Zebra", .state = "failed", .message = "lp: down"});
  // The completed job itself makes no call; it only ends the incident, so the failure after it
  // gets a new id.
  ASSERT_EQ(calls().size(), 4u);
  EXPECT_NE(calls()[3].notice.id, calls()[0].notice.id);

  // Clicking one opens the settings window.
  std::function<void()> click;
  // Read before locking, because calls() takes the same mutex. The click is likewise copied out
  // and run after the lock is released, as it opens a window in the shell.
  const std::uint64_t first = calls()[0].notice.id;
  {
    std::lock_guard lock(shell.mutex());
    click = shell.notice_clicks.at(first);
  }
  click();
  EXPECT_TRUE(shell.exists("main"));

  // A label printer's fault: once, in the tray's language, until it is ready again.
  notifier.printer_status("Zebra", kPaperOut);
  // Repeating the same fault must neither show a notice nor run the change callback again.
  notifier.printer_status("Zebra", kPaperOut);
  ASSERT_EQ(calls().size(), 5u);
  EXPECT_EQ(calls()[4].notice.title, "Drukarka Zebra wymaga uwagi");
  EXPECT_TRUE(calls()[4].notice.lasting);
  EXPECT_EQ(changed, 1);
  // The words are made for the language asked for here, whatever language the notice was shown in.
  ASSERT_EQ(notifier.faults("uk").size(), 1u);
  EXPECT_EQ(notifier.faults("uk")[0].words, "Закінчилися етикетки. Завантажте етикетки.");
  notifier.printer_status("Zebra", std::nullopt);
  notifier.printer_status("Zebra", std::nullopt);
  ASSERT_EQ(calls().size(), 6u);
  // The true marks a close, which carries the id of the fault's notice and leaves the other fields
  // at their defaults. The second ready report adds no call.
  EXPECT_EQ(calls()[5], (FakeShell::NoticeCall{true, Notice{.id = calls()[4].notice.id}}));
  EXPECT_EQ(changed, 2);
  EXPECT_TRUE(notifier.faults("en").empty());
}

TEST(Notifier, TrayMarksAndTellsPrinterFaults) {
  TempDir home;
  FakeShell shell(home.path());
  config::Settings english;
  english.lang = "en";
  config::SharedSettings settings(english);
  cups::JobHistory history;
  TrayStatusWake wake;
  notify::Notifier notifier(shell, [] { return "en"; }, [&] { wake.notify(); });
  std::stop_source stop;
  std::thread watch([&] {
    // With an interval of one hour, the updates awaited below can arrive within their 5 s only
    // through the wake from the Notifier.
    watch_tray_status(shell, settings, history, wake, std::chrono::hours(1), stop.get_token(),
                      nullptr, &notifier);
  });
  auto seen = [&] {
    std::lock_guard lock(shell.mutex());
    return std::make_pair(shell.tooltips, shell.attention);
  };
  // The plain tooltip must be recorded before the fault is raised, or the first text seen could
  // already name the fault.
  ASSERT_TRUE(wait_until([&] { return seen().first.size() == 1; }, 5s));
  notifier.printer_status("Zebra", kHeadOpen);
  // Waits for the mark before clearing the fault; otherwise the watcher might wake once, find no
  // fault and never set it.
  ASSERT_TRUE(wait_until([&] { return seen().second.size() == 1; }, 5s));
  notifier.printer_status("Zebra", std::nullopt);
  ASSERT_TRUE(wait_until([&] { return seen().second.size() == 2; }, 5s));
  stop.request_stop();
  watch.join();
  // The mark is reported when it changes, with no entry for the start, so there are two marks
  // against three tooltips.
  EXPECT_EQ(seen().second, (std::vector<bool>{true, false}));
  EXPECT_EQ(seen().first, (std::vector<std::string>{
                              "Print Agent",
                              "Print Agent\nPrinter Zebra needs attention: The print head is "
                              "open. Close the print head.",
                              "Print Agent"}));
}

// Without a display, a notification is one line of the log.
TEST(Notifier, HeadlessShellLogsTheNotice) {
  // The shell is given an error in place of its directories, which showing a notice does not need.
  HeadlessShell shell(fail("no directories in this test"));
  LogCapture log("notify");
  notify::Notifier notifier(shell, [] { return "en"; });
  notifier.printer_status("Zebra", kPaperOut);
  // Title and body are joined by a colon on a single line at INFO level.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Notification: Printer Zebra needs "
                                                   "attention: Out of labels. Load labels."}));
}

}  // namespace
