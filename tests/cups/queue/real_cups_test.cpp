// The queue and the printer module against a private cupsd whose raw queues capture each job.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>

#include "base/json_strict.hpp"
#include "base/process.hpp"
#include "cupsd_suite.hpp"
#include "fake_shell.hpp"
#include "log_capture.hpp"
#include "oms/report_status.hpp"
#include "printer/printer.hpp"
#include "queue/base64.hpp"
#include "queue/worker.hpp"
#include "recording_http_server.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// Runs print jobs through the job queue and a worker thread into a private cupsd, then compares
// three records of them: the bytes the queues captured, the log lines, and the status reports
// posted to a local HTTP server. Completion is seen through a job's in_flight pointer: the test
// keeps only a weak_ptr to it, which expires when the worker lets the job go. The tests share one
// scheduler, so queues and the default printer set by one are there for the next. Random document
// bytes come from fixed seeds and are the same on each run.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

class RealCups : public CupsdSuite<RealCups> {
 protected:
  static void SetUpTestSuite() {
    if (auto* cups = share_cupsd()) {
      cups->add_queue("Zebra_ZD420");
      cups->add_queue("Office");
    }
  }
};

TEST_F(RealCups, ListsTheSchedulersQueuesAndItsDefault) {
  auto before = printer::list_printers();
  ASSERT_TRUE(before) << before.error().message;
  // An exact match: two queues and no default yet. It therefore has to run before the
  // frozen-scheduler test, which adds a third queue to the shared scheduler. Office comes first
  // although it was added second.
  EXPECT_EQ(*before,
            (std::vector<printer::PrinterInfo>{{"Office", false}, {"Zebra_ZD420", false}}));
  cups_->set_default("Zebra_ZD420");
  auto after = printer::list_printers();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, (std::vector<printer::PrinterInfo>{{"Office", false}, {"Zebra_ZD420", true}}));
}

TEST_F(RealCups, JobsThroughTheQueueArriveByteIdenticalAndInOrder) {
  TempDir root;
  auto shell = std::make_shared<FakeShell>(root.path());
  RecordingHttpServer oms;
  LogCapture log("queue");

  // Label printers get ZPL, office printers PDF; both byte for byte as sent.
  std::string zpl = "^XA^FO50,50^A0N,40,40^FDOrder 42^FS";
  while (zpl.size() < 1024) zpl += "^FO50,100^BCN,100,Y,N,N^FD0123456789^FS";
  zpl += "^XZ";
  // Random bytes include NULs and invalid UTF-8, so treating the document as text anywhere on the
  // way would show. With the 9-byte head and 7-byte tail it is 204,816 bytes.
  const std::string pdf = "%PDF-1.4\n" + random_bytes(200 * 1024, 1) + "\n%%EOF\n";
  const std::string zpl2 = "^XA^FDsecond label^FS^XZ" + random_bytes(300, 2);

  // CUPS's own text for an unknown destination, as the tool prints it.
  write_file(root / "probe.pdf", "%PDF");
  auto probe = base::run_process({"lp", "-d", "No_Such_Printer", (root / "probe.pdf").string()});
  ASSERT_TRUE(probe);
  ASSERT_FALSE(probe->success());
  // This text becomes part of the expected log line and report below, so an empty one would weaken
  // both comparisons.
  ASSERT_FALSE(probe->err.empty());

  std::weak_ptr<void> last_done;
  auto [sender, receiver] = queue::make_job_queue();
  // Declared after oms, which it captures by reference: locals are destroyed in reverse, so the
  // jthread stops and joins before the server goes away.
  std::jthread worker([rx = std::move(receiver), app = shell, &oms](std::stop_token stop) mutable {
    queue::run_worker(
        std::move(rx), *app,
        {.report = oms::OutcomeReporter({.base_url = oms.base_url(), .timeout = 10s})}, stop);
  });
  {
    // The sender lives only in this block; once it is gone no more jobs can come, and the worker
    // finishes those already queued.
    queue::JobSender jobs = std::move(sender);
    auto send = [&](std::string printer, std::string format, const std::string& document,
                    std::optional<std::string> id = std::nullopt) {
      // The token goes only with an id. The two jobs without an id are not reported, hence two
      // reports for four jobs.
      queue::PrintJob job{std::move(printer),
                          std::move(format),
                          queue::base64_encode(document),
                          id,
                          id ? std::optional<std::string>("tok-9") : std::nullopt,
                          nullptr};
      return job;
    };
    ASSERT_TRUE(jobs.send(send("Zebra_ZD420", "zpl", zpl)));
    ASSERT_TRUE(jobs.send(send("Office", "PDF", pdf, "cloud-1")));
    ASSERT_TRUE(jobs.send(send("No_Such_Printer", "pdf", "%PDF", "cloud-2")));
    // One worker takes the jobs in order, so a marker on the last one stands for all four.
    auto last = send("Zebra_ZD420", "zpl", zpl2);
    auto marker = std::make_shared<int>(0);
    last_done = marker;
    // Moved, not copied: a second owner left here would keep last_done from ever expiring.
    last.in_flight = std::move(marker);
    ASSERT_TRUE(jobs.send(std::move(last)));
  }
  ASSERT_TRUE(wait_until([&] { return last_done.expired(); }, 30s))
      << "the worker did not finish the jobs";

  EXPECT_EQ(cups_->wait_for_jobs("Zebra_ZD420", 2), (std::vector<std::string>{zpl, zpl2}));
  EXPECT_EQ(cups_->wait_for_jobs("Office", 1), (std::vector<std::string>{pdf}));

  const std::string failure = "lp failed: " + probe->err;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO Задача печати выполнена успешно",
                             "INFO Задача печати выполнена успешно",
                             "ERROR Ошибка при выполнении задачи печати: " + failure,
                             "INFO Задача печати выполнена успешно",
                         }));
  const auto reports = oms.requests();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].body, R"({"job_id":"cloud-1","status":"printed"})");
  EXPECT_EQ(reports[1].body,
            dump_compact(ordered_json{
                {"job_id", "cloud-2"}, {"status", "failed"}, {"error_message", failure}}));
  EXPECT_EQ(reports[1].headers.at("authorization"), "Bearer tok-9");

  // Nothing staged is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(shell->cache_path));
}

// A scheduler that stops answering (frozen with SIGSTOP): the job in hand fails at lp's deadline
// with its text, logged and reported like any lp failure, and the next job prints as soon as
// the scheduler answers again.
TEST_F(RealCups, AFrozenSchedulerFailsTheJobAtTheDeadlineAndTheNextPrintsOnceItAnswers) {
  // A queue of its own, so captures from the earlier test don't count towards the wait below.
  cups_->add_queue("Stalled");
  TempDir root;
  auto shell = std::make_shared<FakeShell>(root.path());
  RecordingHttpServer oms;
  LogCapture log("queue");
  // The raw job's staged copy goes where the test can see it.
  std::filesystem::create_directories(root / "tmp");
  const char* tmpdir = std::getenv("TMPDIR");
  // The optional tells an unset TMPDIR from an empty one, and the string is a copy that survives
  // the setenv below.
  const std::optional<std::string> old_tmpdir =
      tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  // This sender stays alive to the end of the test, so the worker is ended by the stop request,
  // not by the queue closing.
  auto [sender, receiver] = queue::make_job_queue();
  std::jthread worker([rx = std::move(receiver), app = shell, &oms](std::stop_token stop) mutable {
    queue::run_worker(std::move(rx), *app,
                      {.report = oms::OutcomeReporter({.base_url = oms.base_url(), .timeout = 10s}),
                       .cups = {.lp = 1s, .kill_grace = 500ms}},
                      stop);
  });
  // Sends one job and waits until the worker is done with it (reported included).
  auto print = [&](const std::string& document, std::optional<std::string> id) {
    queue::PrintJob job{"Stalled",
                        "zpl",
                        queue::base64_encode(document),
                        id,
                        id ? std::optional<std::string>("tok-9") : std::nullopt,
                        nullptr};
    auto marker = std::make_shared<int>(0);
    std::weak_ptr<void> done = marker;
    job.in_flight = std::move(marker);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a lambda that returns a value.
    EXPECT_TRUE(sender.send(std::move(job)));
    return wait_until([&] { return done.expired(); }, 15s);
  };

  const pid_t cupsd = cups_->pid();
  // Must hold before the kill: a pid of 0 would signal the test's own process group, and -1 every
  // process it may signal.
  ASSERT_GT(cupsd, 0);
  ASSERT_EQ(::kill(cupsd, SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  // Kept in a variable and asserted only after SIGCONT, so a timeout here can't leave the shared
  // scheduler frozen.
  const bool first_done = print("^XA^FDfrozen^FS^XZ", "cloud-7");
  const auto failed_after = std::chrono::steady_clock::now() - started;
  ::kill(cupsd, SIGCONT);
  ASSERT_TRUE(first_done);
  // The lower bound shows that lp waited out its 1 s limit instead of failing at once; the upper
  // one leaves room for the 500 ms grace and the report.
  EXPECT_GE(failed_after, 1s);
  EXPECT_LT(failed_after, 5s);

  const auto continued = std::chrono::steady_clock::now();
  ASSERT_TRUE(print("^XA^FDnext^FS^XZ", std::nullopt));
  EXPECT_LT(std::chrono::steady_clock::now() - continued, 5s);
  const auto jobs = cups_->wait_for_jobs("Stalled", 1);
  // Looks for the second document only, leaving open whether the frozen one was captured too.
  EXPECT_NE(std::find(jobs.begin(), jobs.end(), "^XA^FDnext^FS^XZ"), jobs.end());

  // The "1 s" is the lp limit given to the worker above, so the two change together.
  const std::string failure = "lp (raw) timed out after 1 s";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ERROR Ошибка при выполнении задачи печати: " + failure,
                             "INFO Задача печати выполнена успешно",
                         }));
  const auto reports = oms.requests();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body,
            dump_compact(ordered_json{
                {"job_id", "cloud-7"}, {"status", "failed"}, {"error_message", failure}}));
  // The staged copy must be gone after the timed-out job as well as after the printed one.
  EXPECT_TRUE(std::filesystem::is_empty(root / "tmp"));
  // The worker is joined before TMPDIR is restored, since changing the environment while another
  // thread may read it is a data race.
  worker.request_stop();
  worker.join();
  if (old_tmpdir) {
    ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
