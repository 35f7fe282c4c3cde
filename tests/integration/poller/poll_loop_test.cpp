// The poll loop against the OMS simulator on loopback: headers, back-off, the outdated pause,
// the job pipeline and its failure reports. The loop runs on the test thread; its waits are
// recorded instead of slept, and the last one ends it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "log_capture.hpp"
#include "oms_simulator.hpp"
#include "poller/cloud_poller.hpp"
#include "queue/base64.hpp"
#include "temp_dir.hpp"
#include "tray.hpp"
#include "wait_until.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

class PollLoop : public ::testing::Test {
 protected:
  PollLoop() {
    config::Settings initial;
    initial.pair_token = "tok-1";
    initial.profiles = {{"label_cdek", "Zebra"}, {"label_post", "Zebra"}};
    settings = std::make_shared<config::SharedSettings>(initial);
  }

  // Runs the loop until it has asked for `waits` waits; on_wait(n) runs at the n-th.
  void run(size_t waits, std::function<void(size_t)> on_wait = {}) {
    poller::PollerOptions options;
    options.base_url = base_url.empty() ? sim.base_url() : base_url;
    options.sleep = [&, waits, on_wait](milliseconds wait) {
      seen.push_back(wait);
      if (on_wait) on_wait(seen.size());
      return seen.size() < waits;
    };
    options.list_printers = list_printers;
    options.staging_dir = staging_dir;
    options.history = history;
    options.link = link;
    options.request_timeout = request_timeout;
    auto [sender, receiver] = queue::make_job_queue();
    jobs.emplace(std::move(receiver));
    if (close_queue) jobs.reset();
    poller::run_cloud_poller(settings, std::move(sender), std::move(options));
  }

  std::vector<queue::PrintJob> queued() {
    std::vector<queue::PrintJob> out;
    while (jobs) {
      auto job = jobs->receive();
      if (!job) break;
      out.push_back(std::move(*job));
    }
    return out;
  }

  std::vector<std::string> paths(const json& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests)
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  std::vector<std::string> status_bodies() {
    std::vector<std::string> out;
    for (const auto& r : sim.requests("POST", "/api/print-agent/status")) out.push_back(r["body"]);
    return out;
  }

  static std::string failed(const std::string& id, const std::string& message) {
    return nlohmann::ordered_json{{"job_id", id}, {"status", "failed"}, {"error_message", message}}
        .dump();
  }

  OmsSimulator sim;
  LogCapture log{"poller"};
  config::SharedSettingsPtr settings;
  std::string base_url;
  std::vector<milliseconds> seen;
  std::optional<queue::JobReceiver> jobs;
  bool close_queue = false;
  std::filesystem::path staging_dir;  // empty: downloads held in memory
  std::shared_ptr<cups::JobHistory> history = std::make_shared<cups::JobHistory>();
  int link_changes = 0;
  std::shared_ptr<poller::CloudLink> link =
      std::make_shared<poller::CloudLink>([this] { ++link_changes; });
  milliseconds request_timeout = 30s;
  poller::ListPrinters list_printers = [] {
    return Result<std::vector<printer::PrinterInfo>>(
        std::vector<printer::PrinterInfo>{{"Office", false}, {"Laser", true}});
  };
};

TEST_F(PollLoop, IdlesWithoutTokenThenPollsWithExactHeaders) {
  settings = std::make_shared<config::SharedSettings>(config::Settings{});
  run(4, [&](size_t n) {
    if (n == 2) settings->write()->pair_token = "tok-1";
  });

  EXPECT_EQ(seen, (std::vector<milliseconds>{4s, 4s, 4s, 4s}));
  auto polls = sim.requests();
  ASSERT_EQ(paths(polls),
            (std::vector<std::string>{"GET /api/print-agent/poll", "GET /api/print-agent/poll"}));
  EXPECT_EQ(polls[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(polls[0]["headers"]["x-print-agent-version"], "0.1.3");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Cloud Poller: Checking for new jobs...",
                                                   "INFO Cloud Poller: Checking for new jobs..."}));
}

TEST_F(PollLoop, BacksOffResetsOnSuccessAndPausesAnHourOn426) {
  sim.set_script({{"polls",
                   {{{"status", 503}},
                    {{"status", 503}},
                    {{"status", 503}},
                    {{"status", 503}},
                    {{"status", 503}},
                    {{"jobs", json::array()}},
                    {{"status", 500}},
                    {{"status", 426}},
                    {{"status", 200}, {"body", "{}"}}}}});
  run(10);

  EXPECT_EQ(seen, (std::vector<milliseconds>{8s, 16s, 32s, 60s, 60s, 4s, 8s, 3600s, 8s, 4s}));
  EXPECT_EQ(sim.requests().size(), 9u);
  std::vector<std::string> problems;
  for (const auto& line : log.lines()) {
    if (!line.starts_with("INFO Cloud Poller: Checking")) problems.push_back(line);
  }
  const std::string unavailable =
      "WARN Cloud Poller: Server returned status 503 Service Unavailable";
  EXPECT_EQ(problems, (std::vector<std::string>{
                          unavailable, unavailable, unavailable, unavailable, unavailable,
                          "WARN Cloud Poller: Server returned status 500 Internal Server Error",
                          "ERROR Cloud Poller: Print Agent is outdated! Stopping poller."}));
}

TEST_F(PollLoop, TransportFailuresCountAsFailedPolls) {
  base_url = "http://127.0.0.1:1";  // nothing listens there
  run(2);
  EXPECT_EQ(seen, (std::vector<milliseconds>{8s, 16s}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(
      lines[1].starts_with("WARN Cloud Poller: Request error: error sending request for url "
                           "(http://127.0.0.1:1/api/print-agent/poll): "))
      << lines[1];

  // A token that can't be a header value never leaves the agent, and is never logged.
  base_url.clear();
  seen.clear();
  settings->write()->pair_token = "tok\r\nX-Evil: 1";
  run(1);
  EXPECT_EQ(seen, (std::vector<milliseconds>{8s}));
  EXPECT_TRUE(sim.requests().empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Evil"), std::string::npos) << line;
}

TEST_F(PollLoop, A2xxBodyThatIsNotAPollResponseIsSkippedSilently) {
  const char* bodies[] = {
      "not json",
      R"({"jobs":[{"id":1,"document_url":"/a.zpl","printer_profile":"label_cdek"}]})",
      R"({"jobs":[{"id":"a","document_url":"/a.zpl","printer_profile":"label_cdek"},{"id":"b","document_url":"/b.zpl"}]})",
      R"({"jobs":null})",
  };
  json polls = json::array();
  for (const char* body : bodies) {
    polls.push_back({{"status", 503}});
    polls.push_back({{"status", 200}, {"body", body}});
  }
  sim.set_script({{"polls", polls}, {"documents", {{"/a.zpl", {{"text", "^XA^XZ"}}}}}});
  std::vector<poller::CloudStatus> told;
  run(8, [&](size_t) { told.push_back(link->status()); });

  // Each 503 raises the counter; each undecodable 200 still resets it.
  EXPECT_EQ(seen, (std::vector<milliseconds>{8s, 4s, 8s, 4s, 8s, 4s, 8s, 4s}));
  EXPECT_EQ(sim.requests().size(), 8u)
      << sim.requests().dump();  // polls only: nothing downloaded or reported
  EXPECT_TRUE(queued().empty());
  // Nothing logged for the 200s: only the four 503s.
  std::vector<std::string> problems;
  for (const auto& line : log.lines()) {
    if (!line.starts_with("INFO Cloud Poller: Checking")) problems.push_back(line);
  }
  EXPECT_EQ(problems, std::vector<std::string>(
                          4, "WARN Cloud Poller: Server returned status 503 Service Unavailable"));
  // Only what the merchant is shown differs: the OMS answered, but no job can come this way.
  ASSERT_EQ(told.size(), 8u);
  for (size_t i = 1; i < told.size(); i += 2) {
    EXPECT_EQ(told[i].state, poller::LinkState::unexpected_answer) << i;
    EXPECT_EQ(told[i].reason, "HTTP 200 OK") << i;
    EXPECT_FALSE(told[i].last_answer) << i;  // no job list ever came
  }
  EXPECT_EQ(poller::cloud_status_to_json(told[1])["state"], "unexpected_answer");
  EXPECT_EQ(tray_tooltip("en", {}, std::nullopt, &told[1]),
            "Print Agent\nCloud printing interrupted: the OMS answered, but not with a job list "
            "(perhaps a maintenance page or a proxy). Retrying automatically.");
  EXPECT_TRUE(tray_attention({}, &told[1]));

  // A job list, even an empty one, is connected again.
  seen.clear();
  sim.set_script({{"polls", {{{"jobs", json::array()}}}}});
  run(1);
  EXPECT_EQ(link->status().state, poller::LinkState::connected);
  EXPECT_TRUE(link->status().last_answer);
}

TEST_F(PollLoop, ThreeJobsSecondFailsToDownload) {
  const std::string zpl = "^XA^FO50,50^FDlabel 1^FS^XZ";
  const std::string pdf = "%PDF-1.4\n\x00\x01\xff binary\n%%EOF";
  sim.set_script({{"polls",
                   {{{"jobs",
                      {{{"id", "A"},
                        {"document_url", "/files/label-1.zpl"},
                        {"printer_profile", "label_cdek"}},
                       {{"id", "B"},
                        {"document_url", "{base}/docs/missing.pdf"},
                        {"printer_profile", "receipt_a4"}},
                       {{"id", "C"},
                        {"document_url", "{base}/docs/receipt.pdf"},
                        {"printer_profile", "receipt_a4"}}}}}}},
                  {"documents",
                   {{"/files/label-1.zpl", {{"text", zpl}}},
                    {"/docs/receipt.pdf", {{"base64", queue::base64_encode(pdf)}}}}}});
  settings->write()->profile_options["receipt_a4"] = {"iso_a4_210x297mm", "fit", std::nullopt};
  run(1);

  EXPECT_EQ(seen, (std::vector<milliseconds>{4s}));  // job failures leave the counter alone
  auto requests = sim.requests();
  EXPECT_EQ(paths(requests),
            (std::vector<std::string>{"GET /api/print-agent/poll", "GET /files/label-1.zpl",
                                      "GET /docs/missing.pdf", "POST /api/print-agent/status",
                                      "GET /docs/receipt.pdf"}));
  EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_FALSE(requests[1]["headers"].contains("x-print-agent-version"));
  EXPECT_EQ(requests[3]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(
      status_bodies(),
      (std::vector<std::string>{failed("B", "Failed to download document: HTTP 404 Not Found")}));

  auto print_jobs = queued();
  ASSERT_EQ(print_jobs.size(), 2u);
  EXPECT_EQ(print_jobs[0].printer_name, "Zebra");  // mapped profile
  EXPECT_EQ(print_jobs[0].format, "zpl");
  EXPECT_EQ(print_jobs[0].data, zpl);  // the downloaded bytes, never Base64
  EXPECT_TRUE(print_jobs[0].decoded);
  EXPECT_EQ(print_jobs[0].job_id, "A");
  EXPECT_EQ(print_jobs[0].pair_token, "tok-1");
  EXPECT_TRUE(print_jobs[0].in_flight);
  EXPECT_EQ(print_jobs[1].printer_name, "Laser");  // unmapped: the default printer
  EXPECT_EQ(print_jobs[1].format, "pdf");
  EXPECT_EQ(print_jobs[1].data, pdf);
  EXPECT_TRUE(print_jobs[1].decoded);
  EXPECT_EQ(print_jobs[1].job_id, "C");
  // Each job takes its own profile's options for lp; label_cdek has none.
  EXPECT_TRUE(print_jobs[0].lp_options.empty());
  EXPECT_EQ(print_jobs[1].lp_options,
            (std::vector<std::string>{"media=iso_a4_210x297mm", "print-scaling=fit"}));

  const std::string base = sim.base_url();
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "INFO Cloud Poller: Checking for new jobs...",
          "INFO Cloud Poller: Found 3 new jobs",
          "INFO Cloud Poller: Downloading document for job A from " + base + "/files/label-1.zpl",
          "INFO Cloud Poller: Job A successfully queued",
          "INFO Cloud Poller: Downloading document for job B from " + base + "/docs/missing.pdf",
          "INFO Cloud Poller: Reported status 'failed' for job B",
          "INFO Cloud Poller: Downloading document for job C from " + base + "/docs/receipt.pdf",
          "INFO Cloud Poller: Job C successfully queued",
      }));
}

// With a staging folder a document goes to disk as it arrives, owner-only, and its file goes
// with its job: printed, failed or dropped. A failed download leaves nothing behind.
TEST_F(PollLoop, DownloadsGoToDiskAndLeaveWithTheirJob) {
  namespace fs = std::filesystem;
  TempDir root;
  staging_dir = root.path() / "cache" / "downloads";
  const std::string zpl = "^XA^FDЖ^FS^XZ";
  std::string pdf(3 << 20, '\0');  // several pieces from curl
  for (size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>(i * 7);
  sim.set_script(
      {{"polls",
        {{{"jobs",
           {{{"id", "A"}, {"document_url", "/a.zpl"}, {"printer_profile", "label_cdek"}},
            {{"id", "B"}, {"document_url", "/gone.pdf"}, {"printer_profile", "x"}},
            {{"id", "C"}, {"document_url", "/c.pdf"}, {"printer_profile", "x"}}}}}}},
       {"documents",
        {{"/a.zpl", {{"text", zpl}}}, {"/c.pdf", {{"base64", queue::base64_encode(pdf)}}}}}});
  run(1);

  auto print_jobs = queued();
  ASSERT_EQ(print_jobs.size(), 2u);
  const std::string expected[] = {zpl, pdf};
  for (size_t i = 0; i < 2; ++i) {
    const auto& job = print_jobs[i];
    ASSERT_TRUE(job.staged) << i;
    EXPECT_TRUE(job.data.empty()) << i;
    EXPECT_EQ(job.staged->size(), expected[i].size()) << i;
    EXPECT_EQ(job.staged->path().parent_path(), staging_dir);
    std::ifstream in(job.staged->path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected[i]) << i;
    EXPECT_EQ(fs::status(job.staged->path()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(staging_dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(staging_dir), {}), 2);  // B's file went at once

  print_jobs.clear();
  EXPECT_TRUE(fs::is_empty(staging_dir));

  // What a killed agent left is removed before the next start's first poll.
  std::ofstream(staging_dir / "left-over") << "address";
  queue::StagedFile::clear_leftovers(staging_dir);
  EXPECT_TRUE(fs::is_empty(staging_dir));
}

TEST_F(PollLoop, EachFailureOnTheWayIsReportedWithItsMessage) {
  list_printers = [] {
    return Result<std::vector<printer::PrinterInfo>>(
        std::vector<printer::PrinterInfo>{{"Office", false}});
  };
  sim.set_script(
      {{"polls",
        {{{"jobs",
           {{{"id", "1"}, {"document_url", "/a.zpl"}, {"printer_profile", "LABEL_CDEK"}},
            {{"id", "2"},
             {"document_url", "http://127.0.0.1:1/x.pdf"},
             {"printer_profile", "label_cdek"}},
            {{"id", "3"}, {"document_url", "not a url"}, {"printer_profile", "label_cdek"}},
            {{"id", "4"}, {"document_url", "/cut.pdf"}, {"printer_profile", "label_cdek"}},
            {{"id", "5"}, {"document_url", "/gone.pdf"}, {"printer_profile", "label_post"}}}}}}},
       {"documents",
        {{"/a.zpl", {{"text", "^XA^XZ"}}},
         {"/cut.pdf", {{"text", "%PDF-1.4 partial"}, {"truncate", true}}},
         {"/gone.pdf", {{"status", 410}, {"text", "gone"}}}}}});
  run(1);

  EXPECT_EQ(seen, (std::vector<milliseconds>{4s}));
  auto bodies = status_bodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[0],
            failed("1", "Profile 'LABEL_CDEK' not configured and no default printer found."));
  auto message = [&](size_t i) {
    return json::parse(bodies[i])["error_message"].get<std::string>();
  };
  EXPECT_TRUE(
      message(1).starts_with("Network error downloading document: error sending request for url "
                             "(http://127.0.0.1:1/x.pdf): "))
      << message(1);
  EXPECT_TRUE(message(2).starts_with("Network error downloading document: ")) << message(2);
  EXPECT_TRUE(message(3).starts_with("Failed to read document bytes: ")) << message(3);
  EXPECT_EQ(bodies[4], failed("5", "Failed to download document: HTTP 410 Gone"));
  EXPECT_TRUE(queued().empty());
  // Listed as failed, with the message the cloud was given (GET /jobs, the settings page).
  const auto records = history->list();
  ASSERT_EQ(records.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const auto& record = records[4 - i];  // newest first
    EXPECT_EQ(record.cloud_job_id, std::to_string(i + 1));
    EXPECT_EQ(record.source, "cloud");
    EXPECT_EQ(record.state, "failed");
    EXPECT_EQ(record.message, message(i)) << i;
    EXPECT_TRUE(record.ended_at);
  }
  EXPECT_EQ(records[4].printer, "");  // no printer was found for it
  EXPECT_EQ(records[4].profile, "LABEL_CDEK");
  EXPECT_EQ(records[0].printer, "Zebra");
  EXPECT_EQ(records[0].format, "pdf");
  EXPECT_TRUE(sim.requests("GET", "/a.zpl").empty());  // no printer, no download
}

TEST_F(PollLoop, ListingFailureAndClosedQueueAreReported) {
  list_printers = [] {
    return Result<std::vector<printer::PrinterInfo>>(std::unexpected(Error("lpstat -e failed")));
  };
  close_queue = true;
  sim.set_script(
      {{"polls",
        {{{"jobs",
           {{{"id", "x"}, {"document_url", "/a.zpl"}, {"printer_profile", "receipt_a4"}},
            {{"id", "y"}, {"document_url", "/a.zpl"}, {"printer_profile", "label_cdek"}}}}}}},
       {"documents", {{"/a.zpl", {{"text", "^XA^XZ"}}}}}});
  run(1);

  EXPECT_EQ(status_bodies(),
            (std::vector<std::string>{failed("x", "Failed to list printers: lpstat -e failed"),
                                      failed("y", "Failed to send job to queue worker")}));
  const auto records = history->list();  // newest first, one each
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].cloud_job_id, "x");
  EXPECT_EQ(records[1].state, "failed");
  EXPECT_EQ(records[1].message, "Failed to list printers: lpstat -e failed");
  EXPECT_EQ(records[0].cloud_job_id, "y");
  EXPECT_EQ(records[0].state, "failed");
  EXPECT_EQ(records[0].message, "Failed to send job to queue worker");
  EXPECT_EQ(sim.requests("GET", "/a.zpl").size(), 1u);
}

TEST_F(PollLoop, AJobStillInFlightIsNotDownloadedAgain) {
  const json job = {{"id", "A"}, {"document_url", "/a.zpl"}, {"printer_profile", "label_cdek"}};
  sim.set_script({{"polls", {{{"jobs", {job}}}, {{"jobs", {job, job}}}, {{"jobs", {job}}}}},
                  {"documents", {{"/a.zpl", {{"text", "^XA^XZ"}}}}}});
  std::optional<queue::PrintJob> first;
  run(3, [&](size_t n) {
    // After the second poll the worker "reports" the first copy: the id is free again.
    if (n == 2) {
      first = jobs->receive();
      first->in_flight.reset();
    }
  });

  ASSERT_TRUE(first);
  EXPECT_EQ(sim.requests("GET", "/a.zpl").size(), 2u);  // first and third poll, not the second
  auto again = queued();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].job_id, "A");
  auto lines = log.lines();
  EXPECT_EQ(
      std::ranges::count(lines, "INFO Cloud Poller: Job A is still queued or printing, skipped"),
      2);
  EXPECT_TRUE(status_bodies().empty());
}

}  // namespace

namespace {

using poller::LinkState;

// The cloud link after each answer, read at the wait that follows it; the way back to connected.
TEST_F(PollLoop, TheLinkTellsEachAnswerAndSince) {
  sim.set_script(
      {{"polls",
        {{{"status", 401}},
         {{"status", 403}},
         {{"status", 503}},
         {{"jobs",
           {{{"id", "A"}, {"document_url", "/a.zpl"}, {"printer_profile", "label_cdek"}},
            {{"id", "B"}, {"document_url", "/b.zpl"}, {"printer_profile", "label_cdek"}}}}},
         {{"status", 426}},
         {{"status", 200}, {"body", "not json"}}}},
       {"documents", {{"/a.zpl", {{"text", "^XA^XZ"}}}, {"/b.zpl", {{"text", "^XA^XZ"}}}}}});
  std::vector<poller::CloudStatus> told;
  const auto started = std::chrono::system_clock::now();
  run(7, [&](size_t) { told.push_back(link->status()); });

  struct Expected {
    LinkState state;
    const char* reason;
    milliseconds wait;
  };
  const Expected expected[] = {
      {LinkState::token_refused, "HTTP 401 Unauthorized", 8s},
      {LinkState::token_refused, "HTTP 403 Forbidden", 16s},
      {LinkState::unreachable, "HTTP 503 Service Unavailable", 32s},
      {LinkState::connected, "", 4s},
      {LinkState::outdated, "", 3600s},
      {LinkState::outdated, "", 4s},                      // the usual wait after the pause
      {LinkState::unexpected_answer, "HTTP 200 OK", 4s},  // a 2xx, but not a job list
  };
  ASSERT_EQ(told.size(), std::size(expected));
  EXPECT_EQ(seen, (std::vector<milliseconds>{8s, 16s, 32s, 4s, 3600s, 4s, 4s}));  // as ever
  for (size_t i = 0; i < told.size(); ++i) {
    const auto& status = told[i];
    EXPECT_EQ(status.state, expected[i].state) << i;
    EXPECT_EQ(status.reason, expected[i].reason) << i;
    EXPECT_FALSE(status.checking) << i;
    ASSERT_TRUE(status.next_try) << i;  // when the wait ends, give or take the test's own time
    EXPECT_NEAR(std::chrono::duration<double>(*status.next_try - started).count(),
                std::chrono::duration<double>(expected[i].wait).count(), 5.0)
        << i;
  }
  // 401 then 403: still refused, since the first refusal.
  EXPECT_EQ(told[1].since, told[0].since);
  EXPECT_GE(told[0].since, started);
  EXPECT_EQ(told[3].jobs_today, 2);
  ASSERT_TRUE(told[3].last_answer);
  EXPECT_FALSE(told[2].last_answer);
  ASSERT_TRUE(told[4].paused_until);
  EXPECT_LT(std::chrono::abs(*told[4].paused_until - *told[4].next_try), 1s);
  EXPECT_EQ(told[5].paused_until, told[4].paused_until);
  EXPECT_FALSE(told[6].paused_until);
  EXPECT_EQ(told[6].last_answer, told[3].last_answer);  // the last job list
  // Told once per change of state or reason; the second connected answer is no news.
  EXPECT_EQ(link_changes, 6);

  const auto json = poller::cloud_status_to_json(told[2]);
  EXPECT_EQ(json.dump().substr(0, 12), R"({"state":"un)");
  EXPECT_EQ(json["reason"], "HTTP 503 Service Unavailable");
  EXPECT_TRUE(json["last_answer"].is_null());
  EXPECT_TRUE(json["paused_until"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "since", "reason", "cause", "last_answer",
                                            "jobs_today", "next_try", "paused_until", "checking"}));
  EXPECT_TRUE(json["cause"].is_null());  // the OMS answered
}

// No answer at all: a closed port, an answer slower than the client's limit, a certificate the
// client can't trust; then the OMS answers again and the link is connected at once. The merchant
// reads the cause once; the log keeps the client's full words.
TEST_F(PollLoop, NoAnswerIsUnreachableWithItsCause) {
  using oms::NoAnswer;
  OmsSimulator https({.https = true});
  struct Case {
    const char* what;
    std::string url;
    milliseconds timeout;
    NoAnswer cause;
    const char* tooltip;
  };
  const Case cases[] = {
      {"closed port", "http://127.0.0.1:1", 30s, NoAnswer::refused, "(connection refused)"},
      {"slow answer", "", 300ms, NoAnswer::timed_out, "(timed out)"},
      {"self-signed certificate", https.base_url(), 30s, NoAnswer::certificate,
       "(certificate problem)"},
  };
  sim.set_script({{"polls", {{{"status", 200}, {"delay", 1.5}, {"jobs", json::array()}}}}});
  https.set_script({{"polls", json::array()}});
  std::optional<poller::CloudStatus::Time> since;
  for (const auto& c : cases) {
    base_url = c.url;
    request_timeout = c.timeout;
    seen.clear();
    const size_t logged = log.lines().size();
    run(1);
    const auto status = link->status();
    EXPECT_EQ(status.state, LinkState::unreachable) << c.what;
    EXPECT_EQ(status.cause, c.cause) << c.what;
    // curl's words for the code, once: "Couldn't connect to server", not its whole message.
    EXPECT_EQ(status.reason.find(':'), std::string::npos) << c.what << ": " << status.reason;
    const auto tooltip = tray_tooltip("en", {}, std::nullopt, &status);
    EXPECT_EQ(tooltip,
              std::string("Print Agent\nCloud printing interrupted: can't reach the OMS ") +
                  c.tooltip + ". Retrying automatically.")
        << c.what;
    const auto all = log.lines();
    const std::vector lines(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
    ASSERT_EQ(lines.size(), 2u) << c.what;
    EXPECT_TRUE(
        lines[1].starts_with("WARN Cloud Poller: Request error: error sending request for "
                             "url ("))
        << lines[1];
    EXPECT_GT(lines[1].size(), tooltip.size() / 2) << lines[1];  // with curl's details
    EXPECT_EQ(seen, (std::vector<milliseconds>{8s})) << c.what;  // a new loop: its first failure
    if (since) {
      EXPECT_EQ(status.since, *since) << c.what;  // still unreachable, for another cause
    }
    since = status.since;
  }

  base_url.clear();
  request_timeout = 30s;
  seen.clear();
  sim.set_script({{"polls", json::array()}});
  run(1);
  const auto status = link->status();
  EXPECT_EQ(status.state, LinkState::connected);
  EXPECT_EQ(status.reason, "");
  EXPECT_FALSE(status.cause);
  EXPECT_GT(status.since, *since);
  EXPECT_EQ(seen, (std::vector<milliseconds>{4s}));
}

// "Check now" during the outdated pause asks the OMS once more: another 426 goes back to the
// same pause (one more ERROR line, as for any 426), any other answer ends it.
TEST_F(PollLoop, CheckDuringTheOutdatedPauseAsksOnceMore) {
  sim.set_script({{"polls", {{{"status", 426}}, {{"status", 426}}}}});
  std::optional<poller::CloudStatus> first, second;
  run(4, [&](size_t n) {
    if (n == 1) {
      first = link->status();
      EXPECT_TRUE(link->check_now().checking);
    }
    if (n == 2) second = link->status();
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], 3600s);
  EXPECT_LE(seen[1], 3600s);  // what was left of the same pause
  EXPECT_GT(seen[1], 3590s);
  EXPECT_EQ(seen[2], 4s);  // the usual wait after the pause; the counter was 0
  EXPECT_EQ(sim.requests().size(), 3u);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->state, LinkState::outdated);
  EXPECT_EQ(second->since, first->since);
  EXPECT_EQ(second->paused_until, first->paused_until);
  EXPECT_EQ(std::ranges::count(log.lines(),
                               "ERROR Cloud Poller: Print Agent is outdated! Stopping poller."),
            2);

  seen.clear();
  sim.set_script({{"polls", {{{"status", 426}}, {{"status", 503}}}}});
  run(2, [&](size_t n) {
    if (n == 1) link->check_now();
  });
  EXPECT_EQ(seen, (std::vector<milliseconds>{3600s, 8s}));  // the pause is over
  EXPECT_EQ(link->status().state, LinkState::unreachable);
}

// With the real waits: each "Check now" ends the back-off (up to 60 s) and a poll follows at
// once; while a poll is under way, asking again starts no second one.
TEST(PollLoopWaits, CheckNowEndsTheBackOffAndNeverStartsASecondPoll) {
  OmsSimulator sim;
  sim.set_script({{"polls",
                   {{{"status", 503}},
                    {{"status", 503}},
                    {{"status", 503}},
                    {{"status", 503}},
                    {{"status", 503}, {"delay", 1.0}},
                    {{"status", 503}}}}});
  config::Settings paired;
  paired.pair_token = "tok-1";
  auto settings = std::make_shared<config::SharedSettings>(paired);
  auto link = std::make_shared<poller::CloudLink>();
  auto channel = queue::make_job_queue();
  poller::PollerOptions options;
  options.base_url = sim.base_url();
  options.link = link;
  std::jthread loop([&](std::stop_token stop) {
    poller::run_cloud_poller(settings, std::move(channel.first), std::move(options), stop);
  });
  const auto polls = [&] { return sim.requests().size(); };
  const auto waiting = [&] { return link->status().next_try.has_value(); };

  for (const auto wait : {8s, 16s, 32s, 60s}) {
    ASSERT_TRUE(wait_until(waiting, 20s));
    const auto status = link->status();
    const auto left = *status.next_try - std::chrono::system_clock::now();
    EXPECT_GT(left, wait - 5s);
    EXPECT_LE(left, wait);
    const size_t before = polls();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(link->check_now().checking);
    ASSERT_TRUE(wait_until([&] { return polls() > before; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s)
        << "after the " << wait.count() << " s wait";
  }
  // The fifth poll takes a second to answer: asking meanwhile adds nothing.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(link->check_now().checking);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(wait_until(waiting, 20s));
  EXPECT_EQ(polls(), 5u);
  EXPECT_EQ(link->status().state, LinkState::unreachable);
  loop.request_stop();
}

// With the real waits: a new token (a pairing, a reset, a token typed in the settings) ends the
// wait at once, so a refusal of the old pairing doesn't stay on screen for the rest of a back-off;
// a token changed while a poll is under way skips the wait after it. Other saves change nothing.
TEST(PollLoopWaits, ATokenChangeEndsTheWait) {
  OmsSimulator sim;
  // Then, with the script used up, job lists.
  sim.set_script({{"polls", {{{"status", 401}}, {{"status", 401}, {"delay", 1.0}}}}});
  config::Settings paired;
  paired.pair_token = "tok-1";
  auto settings = std::make_shared<config::SharedSettings>(paired);
  auto link = std::make_shared<poller::CloudLink>();
  auto channel = queue::make_job_queue();
  poller::PollerOptions options;
  options.base_url = sim.base_url();
  options.link = link;
  std::jthread loop([&](std::stop_token stop) {
    poller::run_cloud_poller(settings, std::move(channel.first), std::move(options), stop);
  });
  const auto polls = [&] { return sim.requests("GET", "/api/print-agent/poll"); };
  const auto waiting = [&] { return link->status().next_try.has_value(); };
  const auto state = [&] { return link->status().state; };

  ASSERT_TRUE(wait_until(waiting, 20s));
  EXPECT_EQ(state(), LinkState::token_refused);
  // A save that keeps the token: the 8 s back-off goes on.
  settings->write()->profiles["receipt_a4"] = "Laser";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(polls().size(), 1u);
  EXPECT_TRUE(waiting());

  // Paired again: asked at once. That poll takes a second; the token changes once more meanwhile.
  settings->write()->pair_token = "tok-2";
  EXPECT_TRUE(link->status().checking);
  ASSERT_TRUE(wait_until([&] { return polls().size() == 2; }, 2s));
  settings->write()->pair_token = "tok-3";
  // Its 401 was for tok-2: no 16 s wait after it; tok-3 is asked at once and answered.
  ASSERT_TRUE(wait_until([&] { return state() == LinkState::connected; }, 5s));
  ASSERT_EQ(polls().size(), 3u);
  EXPECT_EQ(polls()[1]["headers"]["authorization"], "Bearer tok-2");
  EXPECT_EQ(polls()[2]["headers"]["authorization"], "Bearer tok-3");

  // A reset during the 4 s wait: not paired at once; a pairing during the idle 4 s: asked at once.
  ASSERT_TRUE(wait_until(waiting, 5s));
  settings->write()->pair_token.reset();
  ASSERT_TRUE(wait_until([&] { return state() == LinkState::not_paired && waiting(); }, 2s));
  settings->write()->pair_token = "tok-4";
  ASSERT_TRUE(wait_until([&] { return polls().size() == 4; }, 2s));
  EXPECT_EQ(polls()[3]["headers"]["authorization"], "Bearer tok-4");
  ASSERT_TRUE(wait_until(waiting, 5s));
  EXPECT_EQ(state(), LinkState::connected);
  loop.request_stop();
}

}  // namespace
