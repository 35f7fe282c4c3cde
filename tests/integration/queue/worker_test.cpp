// The queue worker and process_job against fake lp scripts and a loopback OMS.
#include "queue/worker.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "fake_cups.hpp"
#include "fake_shell.hpp"
#include "log_capture.hpp"
#include "oms/report_status.hpp"
#include "queue/base64.hpp"
#include "recording_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using queue::PrintJob;

// Encodes the document as Base64, the form process_job expects unless a job is marked decoded or
// staged, so a test can compare what lp received with the plain text it passed here. Giving both
// job_id and token makes a cloud job whose outcome is reported; with one of them or neither the
// job counts as local.
PrintJob job(std::string printer, std::string format, std::string_view document,
             std::optional<std::string> job_id = std::nullopt,
             std::optional<std::string> token = std::nullopt) {
  return PrintJob{std::move(printer), std::move(format), queue::base64_encode(document),
                  std::move(job_id),  std::move(token),  nullptr};
}

// Points TMPDIR into a directory of its own so that both places a job's file can land, the
// temporary directory and the shell's cache directory, can be checked for leftovers.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may invalidate the pointer getenv returned. The optional
    // keeps "was not set" apart from "was set to an empty value", which TearDown restores
    // differently.
    old_tmpdir_ =
        std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // Has to exist from the start: is_empty in nothing_staged throws for a missing path.
    std::filesystem::create_directories(root_ / "tmp");
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // The cache directory may be missing, since only staging a file creates it. An empty
  // subdirectory left inside it would still count as something staged.
  bool nothing_staged() const {
    return std::filesystem::is_empty(root_ / "tmp") &&
           (!std::filesystem::exists(shell_->cache_path) ||
            std::filesystem::is_empty(shell_->cache_path));
  }

  // Declared before shell_, whose initialiser uses its path, and so also destroyed after it.
  TempDir root_;
  FakeCups cups_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>(root_.path());
  std::optional<std::string> old_tmpdir_;
};

// Only "pdf" itself, in any mix of ASCII case, takes the PDF path. A trailing space, a MIME type,
// an empty string or a full-width first letter falls through to raw printing instead of being
// refused.
TEST_F(WorkerTest, FormatChoosesThePath) {
  const std::pair<std::string, bool> cases[] = {
      {"pdf", true},
      {"PDF", true},
      {"Pdf", true},
      {"pDf", true},
      {"pdf ", false},
      {"application/pdf", false},
      {"zpl", false},
      {"", false},
      {"\xEF\xBD\x90"
       "df",
       false},
  };
  for (const auto& [format, pdf] : cases) {
    ASSERT_TRUE(queue::process_job(job("P", format, "doc"), *shell_)) << format;
    const auto call = cups_.calls().back();
    // Four arguments are "lp -d P file"; a raw job adds "-o raw" before the file, which makes six.
    EXPECT_EQ(call.argv.size(), pdf ? 4u : 6u) << format;
    EXPECT_EQ(call.file, "doc") << format;
    // The staging directory differs too: PDFs go to the cache directory, raw jobs to TMPDIR.
    EXPECT_EQ(std::filesystem::path(call.argv.back()).parent_path(),
              pdf ? shell_->cache_path : root_ / "tmp")
        << format;
  }
  EXPECT_TRUE(nothing_staged());
}

TEST_F(WorkerTest, LpOptionsReachLpForPdfJobsOnly) {
  const std::vector<std::string> options = {"media=Custom.100x150mm", "print-scaling=fit",
                                            "orientation-requested=3"};
  // Writes the same "doc" through StagedFile, finished before it is handed over. It checks with
  // EXPECT because the ASSERT macros return without a value, which a lambda returning one can't
  // do.
  auto staged = [&] {
    auto file = queue::StagedFile::create(root_ / "downloads");
    EXPECT_TRUE(file && (*file)->append("doc") && (*file)->finish());
    return *file;
  };
  struct Case {
    const char* name;
    PrintJob job;
    std::vector<std::string> argv;  // without the file, which comes last
  };
  // Takes the job by value, so each case gets its own options without touching the job it was
  // built from.
  auto with = [](PrintJob job, std::vector<std::string> lp_options,
                 std::shared_ptr<queue::StagedFile> file = nullptr) {
    job.lp_options = std::move(lp_options);
    if (file) {
      job.staged = std::move(file);
      // With the inline data gone, "doc" can reach lp only through the staged file.
      job.data.clear();
    }
    return job;
  };
  // Each option becomes its own "-o" pair in the order given: 3 leading arguments and 3 pairs make
  // 9 in all.
  const std::vector<std::string> with_options = {"lp",
                                                 "-d",
                                                 "P",
                                                 "-o",
                                                 "media=Custom.100x150mm",
                                                 "-o",
                                                 "print-scaling=fit",
                                                 "-o",
                                                 "orientation-requested=3"};
  std::vector<Case> cases;
  cases.push_back({"pdf without options", job("P", "pdf", "doc"), {"lp", "-d", "P"}});
  cases.push_back({"pdf with options", with(job("P", "pdf", "doc"), options), with_options});
  cases.push_back(
      {"downloaded pdf", with(job("P", "PDF", "doc"), options, staged()), with_options});
  cases.push_back(
      {"zpl ignores them", with(job("P", "zpl", "doc"), options), {"lp", "-d", "P", "-o", "raw"}});
  cases.push_back({"downloaded zpl",
                   with(job("P", "zpl", "doc"), options, staged()),
                   {"lp", "-d", "P", "-o", "raw"}});
  // Not const, because the job is moved out of the case; the name and the expected arguments stay
  // valid for the checks after it.
  for (auto& c : cases) {
    ASSERT_TRUE(queue::process_job(std::move(c.job), *shell_)) << c.name;
    auto argv = cups_.calls().back().argv;
    EXPECT_EQ(cups_.calls().back().file, "doc") << c.name;
    // The file name differs from run to run, so it is dropped before the comparison.
    argv.pop_back();
    EXPECT_EQ(argv, c.argv) << c.name;
  }
}

TEST_F(WorkerTest, PdfIsStagedOwnerOnlyInTheCacheDirectoryAndAlwaysRemoved) {
  // Neither the cache directory nor its parent exists yet, so staging the first PDF has to create
  // both levels.
  ASSERT_FALSE(std::filesystem::exists(shell_->cache_path.parent_path()));  // created with parents
  // The explicit length keeps the NUL in the middle, where a plain C-string conversion would stop.
  // The literal has 18 written bytes and the 19th is its own terminator, so the document ends in a
  // NUL as well.
  const std::string pdf = std::string("%PDF-1.7\n\0\xFF binary", 19);
  ASSERT_TRUE(queue::process_job(job("Office A4", "pdf", pdf), *shell_));
  auto call = cups_.calls().back();
  ASSERT_EQ(call.argv.size(), 4u);
  EXPECT_EQ(call.argv[0], "lp");
  EXPECT_EQ(call.argv[1], "-d");
  EXPECT_EQ(call.argv[2], "Office A4");
  const std::string name = std::filesystem::path(call.argv[3]).filename().string();
  // 6 for "print_", 36 for a UUID with its hyphens and 4 for ".pdf", 46 characters in all.
  EXPECT_TRUE(name.starts_with("print_") && name.ends_with(".pdf") && name.size() == 6 + 36 + 4)
      << name;
  EXPECT_EQ(call.file, pdf);
  // Contents and mode come from what the fake recorded while lp ran; by now the file itself has
  // been removed.
  EXPECT_EQ(call.file_mode, "600");
  EXPECT_TRUE(nothing_staged());

  // A nonzero exit becomes an error that carries lp's stderr unchanged, trailing newline included,
  // after "lp failed: ". The file has to go on this path too.
  cups_.reply("lp", {.err = "lp: The printer or class does not exist.\n", .exit_code = 1});
  auto failed = queue::process_job(job("Nope", "pdf", pdf), *shell_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "lp failed: lp: The printer or class does not exist.\n");
  EXPECT_TRUE(nothing_staged());

  // When lp can't be started at all, the error is the system's own text without the "lp failed"
  // prefix, and the file staged before the attempt is still removed.
  cups_.remove("lp");
  cups_.isolate_path();
  auto missing = queue::process_job(job("Office", "pdf", pdf), *shell_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(nothing_staged());
}

TEST_F(WorkerTest, JobFailuresBeforePrinting) {
  // Invalid Base64 fails before the format is looked at: nothing staged, lp never run.
  PrintJob bad = job("P", "pdf", "");
  // The line break is the fifth character: "JVBE" takes offsets 0 to 3, so the decoder stops at
  // offset 4 on symbol 10, the code of a newline.
  bad.data = "JVBE\nRi0x";
  auto invalid = queue::process_job(bad, *shell_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Invalid symbol 10, offset 4.");
  // The same bad data gives the same message on the raw path, which shows that decoding comes
  // before the choice of path.
  bad.format = "zpl";
  EXPECT_EQ(queue::process_job(bad, *shell_).error().message, "Invalid symbol 10, offset 4.");
  EXPECT_FALSE(std::filesystem::exists(shell_->cache_path));

  // Zero-length data is an empty document, printed like any other.
  ASSERT_TRUE(queue::process_job(job("P", "zpl", ""), *shell_));
  EXPECT_EQ(cups_.calls().back().file, "");

  shell_->dirs_fail = true;
  EXPECT_EQ(queue::process_job(job("P", "pdf", "x"), *shell_).error().message,
            "No cache directory");
  shell_->dirs_fail = false;

  // The cache directory can't be created: its parent is a file.
  std::filesystem::create_directories(root_ / "cache");
  // A regular file in the middle of the path makes creating the directory below it fail with
  // ENOTDIR, error 20, whatever rights the test runs with.
  write_file(root_ / "cache" / "blocker", "");
  shell_->cache_path = root_ / "cache" / "blocker" / "app";
  EXPECT_EQ(queue::process_job(job("P", "pdf", "x"), *shell_).error().message,
            "Not a directory (os error 20)");
  // The one call is the empty document above; none of the failing jobs got as far as lp.
  EXPECT_EQ(cups_.calls().size(), 1u);
}

// A cloud download arrives as its bytes and is printed as it came: never read as Base64, so
// bytes that are no Base64 text at all print as well.
TEST_F(WorkerTest, DownloadedBytesArePrintedAsTheyCame) {
  // Twelve written bytes and the literal's terminator make 13. The NUL, the 0xFF byte and the
  // misplaced "=" would each be refused by a Base64 decoder.
  const std::string document("%PDF\n\0\xff=Zg=\n", 13);
  for (const char* format : {"pdf", "zpl"}) {
    PrintJob downloaded = job("P", format, "");
    downloaded.data = document;
    // Tells process_job to take the data as it is; job() leaves it unset, so other jobs go through
    // decoding.
    downloaded.decoded = true;
    ASSERT_TRUE(queue::process_job(std::move(downloaded), *shell_)) << format;
    EXPECT_EQ(cups_.calls().back().file, document) << format;
  }
  EXPECT_TRUE(nothing_staged());
}

// A cloud download staged in its folder reaches lp under the name a local job's file gets (lp
// titles the job after it), and goes with its job.
TEST_F(WorkerTest, StagedDownloadsReachLpNamedAsLocalJobs) {
  const std::filesystem::path downloads = shell_->cache_path / "downloads";
  // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const struct {
    std::string format, prefix, suffix;
  } cases[] = {{"pdf", "print_", ".pdf"}, {"zpl", "raw_print_", ".tmp"}};
  for (const auto& [format, prefix, suffix] : cases) {
    auto staged = queue::StagedFile::create(downloads);
    ASSERT_TRUE(staged) << staged.error().message;
    ASSERT_TRUE((*staged)->append("^XA document ^XZ"));
    ASSERT_TRUE((*staged)->finish());
    PrintJob downloaded = job("P", format, "", "cloud-1", "tok");
    downloaded.decoded = true;
    downloaded.staged = *staged;
    // Drops the test's own reference, so the job is the last owner and the file can disappear with
    // it. Kept, it would still hold the file when the folder is checked below.
    staged->reset();
    ASSERT_TRUE(queue::process_job(std::move(downloaded), *shell_)) << format;

    const auto call = cups_.calls().back();
    const std::filesystem::path file = call.argv.back();
    const std::string name = file.filename().string();
    EXPECT_EQ(file.parent_path(), downloads) << format;
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
    // Cuts the prefix and suffix off and matches the rest: a raw name of 50 characters less 10 for
    // "raw_print_" and 4 for ".tmp" leaves the 36 of the UUID.
    EXPECT_TRUE(std::regex_match(
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), uuid))
        << name;
    EXPECT_EQ(call.file, "^XA document ^XZ") << format;
    EXPECT_TRUE(std::filesystem::is_empty(downloads)) << format;  // gone with its job
  }
}

TEST_F(WorkerTest, WorkerLogsEveryOutcomeAndReportsOnlyCloudJobs) {
  RecordingHttpServer oms;
  LogCapture log("queue");
  auto [sender, receiver] = queue::make_job_queue();

  // Observe, at each report, how many lp runs have started: the next job must wait for it.
  std::vector<size_t> lp_runs_at_report;
  // Watches the first job's in_flight marker without keeping it alive.
  std::weak_ptr<void> first_in_flight;
  std::vector<bool> in_flight_alive_at_report;
  oms.on_request([&](const RecordedRequest&) {
    lp_runs_at_report.push_back(cups_.calls().size());
    in_flight_alive_at_report.push_back(!first_in_flight.expired());
  });

  auto marker = std::make_shared<int>(1);
  first_in_flight = marker;
  PrintJob cloud_ok = job("Zebra", "zpl", "^XA^XZ", "job-1", "tok");
  // Moved, not copied: the job is now the marker's only owner, so the weak pointer expires exactly
  // when the worker lets go of the job.
  cloud_ok.in_flight = std::move(marker);
  ASSERT_TRUE(sender.send(std::move(cloud_ok)));
  ASSERT_TRUE(sender.send(job("Zebra", "zpl", "local")));             // local: never reported
  ASSERT_TRUE(sender.send(job("Zebra", "zpl", "only id", "job-2")));  // half a cloud job
  ASSERT_TRUE(sender.send(job("Zebra", "zpl", "only token", std::nullopt, "tok")));
  PrintJob cloud_bad = job("Zebra", "pdf", "", "job-3", "tok");
  // "f" encodes as "Zg==", so one padding character is missing here.
  cloud_bad.data = "Zg=";  // invalid padding
  ASSERT_TRUE(sender.send(std::move(cloud_bad)));
  ASSERT_TRUE(sender.send(job("Zebra", "pdf", "%PDF", "job-4", "tok")));
  {
    // Moving the sender into a local that dies at the brace closes the queue. The binding itself
    // lives to the end of the test, and run_worker, called below on this same thread, would
    // otherwise wait forever for more jobs.
    auto drop = std::move(sender);
  }  // closed: queued jobs are still all printed

  queue::run_worker(std::move(receiver), *shell_,
                    {.report = oms::OutcomeReporter({.base_url = oms.base_url(), .timeout = 5s})});

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO Задача печати выполнена успешно",
                             "INFO Задача печати выполнена успешно",
                             "INFO Задача печати выполнена успешно",
                             "INFO Задача печати выполнена успешно",
                             "ERROR Ошибка при выполнении задачи печати: Invalid padding",
                             "INFO Задача печати выполнена успешно",
                         }));
  const auto calls = cups_.calls();
  // Six jobs but five runs, since job-3 fails to decode before lp is started.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].file, "^XA^XZ");
  EXPECT_EQ(calls[1].file, "local");
  EXPECT_EQ(calls[2].file, "only id");
  EXPECT_EQ(calls[3].file, "only token");
  EXPECT_EQ(calls[4].file, "%PDF");

  const auto reports = oms.requests();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].body, R"({"job_id":"job-1","status":"printed"})");
  EXPECT_EQ(reports[1].body,
            R"({"job_id":"job-3","status":"failed","error_message":"Invalid padding"})");
  EXPECT_EQ(reports[2].body, R"({"job_id":"job-4","status":"printed"})");
  for (const auto& report : reports) EXPECT_EQ(report.headers.at("authorization"), "Bearer tok");
  // Each report came before the next job's lp run, and the job stayed in flight until it.
  EXPECT_EQ(lp_runs_at_report, (std::vector<size_t>{1, 4, 5}));
  // Only the first report sees the marker alive; by the second one job-1 has been finished and
  // destroyed.
  EXPECT_EQ(in_flight_alive_at_report, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(first_in_flight.expired());
  EXPECT_TRUE(nothing_staged());
}

TEST_F(WorkerTest, AFaultInTheBlockingStepBecomesAJoinError) {
  RecordingHttpServer oms;
  LogCapture log("queue");
  auto [sender, receiver] = queue::make_job_queue();
  ASSERT_TRUE(sender.send(job("P", "zpl", "a", "job-1", "tok")));
  ASSERT_TRUE(sender.send(job("P", "zpl", "b", "job-2", "tok")));
  {
    auto drop = std::move(sender);
  }
  int runs = 0;
  queue::run_worker(std::move(receiver), *shell_,
                    {.report = oms::OutcomeReporter({.base_url = oms.base_url(), .timeout = 5s}),
                     .process = [&](PrintJob next, Shell& app) -> Result<queue::Printed> {
                       // Only the first job throws. The worker turns the exception into a failed
                       // outcome, logs and reports it like any other, and goes on to the second
                       // job, which takes the real path.
                       if (++runs == 1) throw std::runtime_error("disk on fire");
                       return queue::process_job(std::move(next), app);
                     }});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ERROR Ошибка при выполнении задачи печати: Join error: disk on fire",
                             "INFO Задача печати выполнена успешно",
                         }));
  const auto reports = oms.requests();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].body,
            R"({"job_id":"job-1","status":"failed","error_message":"Join error: disk on fire"})");
  EXPECT_EQ(reports[1].body, R"({"job_id":"job-2","status":"printed"})");
}

TEST_F(WorkerTest, AStopFinishesTheJobInHandAndCountsTheQueuedOnes) {
  LogCapture log("queue");
  auto [sender, receiver] = queue::make_job_queue();
  // One promise tells the test that the first job is in hand, the other holds that job there until
  // the test lets go.
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::stop_source stop;
  std::thread worker([&, rx = std::move(receiver)]() mutable {
    queue::run_worker(std::move(rx), *shell_,
                      {.process =
                           [&](PrintJob next, Shell& app) {
                             // Tied to the printer name so that only one job gets here; a second
                             // set_value on the same promise would throw.
                             if (next.printer_name == "First") {
                               started.set_value();
                               released.wait();
                             }
                             return queue::process_job(std::move(next), app);
                           }},
                      stop.get_token());
  });
  ASSERT_TRUE(sender.send(job("First", "zpl", "one")));
  ASSERT_TRUE(sender.send(job("P", "zpl", "two")));
  ASSERT_TRUE(sender.send(job("P", "pdf", "three")));
  // Without this wait the stop could arrive before the worker has taken the first job, and all
  // three would be dropped.
  started.get_future().wait();
  EXPECT_EQ(sender.unfinished(), 3u);  // one in hand, two queued
  // The stop has to come before the release. The other way round the worker could finish "one" and
  // take "two" before it sees the stop.
  stop.request_stop();
  release.set_value();
  worker.join();
  EXPECT_EQ(sender.unfinished(), 0u);  // one done, two dropped

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO Задача печати выполнена успешно",
                             "WARN Агент остановлен, не напечатано задач из очереди: 2",
                         }));
  const auto calls = cups_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file, "one");
  EXPECT_FALSE(sender.send(job("P", "zpl", "late")));  // the queue is closed for good
  EXPECT_TRUE(nothing_staged());
}

TEST_F(WorkerTest, StartedWorkerPrintsQueuedJobsAndEndsWhenEverySenderIsGone) {
  std::weak_ptr<void> last_done;
  auto [jobs, receiver] = queue::make_job_queue();
  // The thread holds its own reference to the shell, which the use count checks after the join.
  std::thread worker([rx = std::move(receiver), app = shell_]() mutable {
    queue::run_worker(
        std::move(rx), *app,
        {.report = oms::OutcomeReporter({.base_url = "http://127.0.0.1:1", .timeout = 1s})});
  });
  {
    // Takes over the only sender, so the end of this block closes the queue while the worker may
    // still be printing.
    queue::JobSender sender = std::move(jobs);
    auto marker = std::make_shared<int>(0);
    last_done = marker;
    ASSERT_TRUE(sender.send(job("P", "zpl", "one")));
    PrintJob second = job("P", "zpl", "two");
    second.in_flight = std::move(marker);
    ASSERT_TRUE(sender.send(std::move(second)));
  }
  // The worker runs on its own thread and ends by itself once the last sender is gone.
  worker.join();
  ASSERT_TRUE(last_done.expired());
  // Back to the fixture's own reference: the thread's copy went away when the thread ended.
  EXPECT_EQ(shell_.use_count(), 1);
  const auto calls = cups_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].file, "one");
  EXPECT_EQ(calls[1].file, "two");
}

}  // namespace
