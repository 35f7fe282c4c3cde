// Cloud jobs end to end: the OMS simulator lists jobs, the real poll loop downloads them, the real
// queue worker prints them through a private cupsd and reports back. Over HTTP and over HTTPS
// with the simulator's self-signed certificate.
#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "base/json_strict.hpp"
#include "cupsd_suite.hpp"
#include "fake_shell.hpp"
#include "oms/report_status.hpp"
#include "oms_simulator.hpp"
#include "poller/cloud_poller.hpp"
#include "queue/worker.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

size_t count(const json& requests, const std::string& method, const std::string& path) {
  return static_cast<size_t>(std::ranges::count_if(
      requests, [&](const json& r) { return r["method"] == method && r["path"] == path; }));
}

class CloudJobs : public CupsdSuite<CloudJobs, ::testing::TestWithParam<bool>> {
 protected:
  static void SetUpTestSuite() {
    if (auto* cups = share_cupsd()) {
      cups->add_queue("Zebra");
      cups->add_queue("Laser");
      cups->set_default("Laser");
    }
  }
};

TEST_P(CloudJobs, PrintedOnceReportedAndTheFailedOneReportedFirst) {
  const bool https = GetParam();
  OmsSimulator sim({.https = https});
  TempDir root;
  auto shell = std::make_shared<FakeShell>(root.path());

  std::string zpl = "^XA^FO50,50^A0N,40,40^FDOrder 42^FS";
  while (zpl.size() < 2048) zpl += "^FO50,100^BCN,100,Y,N,N^FD0123456789^FS";
  zpl += "^XZ";
  const std::string pdf = "%PDF-1.4\n" + random_bytes(300 * 1024, https ? 7 : 8) + "\n%%EOF\n";
  write_file(sim.dir() / "label-1.zpl", zpl);
  write_file(sim.dir() / "receipt.pdf", pdf);

  const json jobs = {
      {{"id", "job-A"}, {"document_url", "/files/label-1.zpl"}, {"printer_profile", "label_cdek"}},
      {{"id", "job-B"},
       {"document_url", "{base}/docs/missing.pdf"},
       {"printer_profile", "receipt_a4"}},
      {{"id", "job-C"},
       {"document_url", "{base}/docs/receipt.pdf"},
       {"printer_profile", "receipt_a4"}},
  };
  // The same three listed twice.
  sim.set_script({{"polls", {{{"jobs", jobs}}, {{"jobs", jobs}}}},
                  {"documents",
                   {{"/files/label-1.zpl", {{"file", (sim.dir() / "label-1.zpl").string()}}},
                    {"/docs/receipt.pdf", {{"file", (sim.dir() / "receipt.pdf").string()}}}}}});

  const size_t zebra_before = cups_->captured("Zebra").size();
  const size_t laser_before = cups_->captured("Laser").size();

  config::Settings initial;
  initial.pair_token = "tok-e2e";
  initial.profiles = {{"label_cdek", "Zebra"}};  // receipt_a4 goes to the default printer
  auto settings = std::make_shared<config::SharedSettings>(initial);

  // The worker prints for real, but starts only when the test opens the gate: until then A and C
  // stay queued (in flight) while the second list arrives, whatever the machine's speed.
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;
  auto open_gate = [&] {
    {
      std::lock_guard lock(gate_mutex);
      gate_open = true;
    }
    gate_changed.notify_all();
  };
  auto [sender, receiver] = queue::make_job_queue();
  queue::WorkerOptions worker_options{
      .report = oms::OutcomeReporter(
          {.base_url = sim.base_url(), .timeout = 30s, .ca_file = https ? sim.ca_file() : ""}),
      .process = [&](queue::PrintJob job, Shell& app) {
        std::unique_lock lock(gate_mutex);
        gate_changed.wait(lock, [&] { return gate_open; });
        lock.unlock();
        return queue::process_job(std::move(job), app);
      }};
  std::thread worker([&, rx = std::move(receiver)]() mutable {
    queue::run_worker(std::move(rx), *shell, worker_options);
  });

  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  poller::PollerOptions options;
  options.base_url = sim.base_url();
  if (https) options.ca_file = sim.ca_file();
  options.sleep = [&](std::chrono::milliseconds) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, 10ms, [&] { return stop; });
    return !stop;
  };
  std::thread loop([&, tx = std::move(sender)]() mutable {
    poller::run_cloud_poller(settings, std::move(tx), options);
  });
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    open_gate();
    loop.join();
    worker.join();  // the poller's sender is gone, so the worker ends once the queue is empty
  };

  // A third poll means the second list has been handled.
  const bool listed_twice =
      sim.wait_until([](const json& r) { return count(r, "GET", "/api/print-agent/poll") >= 3; });
  open_gate();
  const bool reported = sim.wait_until([](const json& r) {
    return std::ranges::count_if(r, [](const json& q) {
             return q["body"].get<std::string>().contains("printed");
           }) >= 2;
  });
  finish();
  ASSERT_TRUE(listed_twice);
  ASSERT_TRUE(reported);

  // Byte-identical, and each printed once.
  auto zebra = cups_->wait_for_jobs("Zebra", zebra_before + 1);
  auto laser = cups_->wait_for_jobs("Laser", laser_before + 1);
  EXPECT_EQ(zebra.size(), zebra_before + 1);
  EXPECT_EQ(laser.size(), laser_before + 1);
  EXPECT_EQ(zebra.back(), zpl);
  EXPECT_EQ(laser.back(), pdf);

  const json requests = sim.requests();
  EXPECT_EQ(count(requests, "GET", "/files/label-1.zpl"), 1u);
  EXPECT_EQ(count(requests, "GET", "/docs/receipt.pdf"), 1u);
  EXPECT_EQ(count(requests, "GET", "/docs/missing.pdf"), 2u);  // not in flight: tried again

  // Reports in arrival order: B's failure first, then one "printed" each for A and C.
  std::vector<std::string> reports;
  for (const auto& r : requests) {
    if (r["path"] != "/api/print-agent/status") continue;
    EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-e2e");
    reports.push_back(r["body"]);
  }
  const std::string failed_b = dump_compact(
      ordered_json{{"job_id", "job-B"},
                   {"status", "failed"},
                   {"error_message", "Failed to download document: HTTP 404 Not Found"}});
  const std::string printed_a = R"({"job_id":"job-A","status":"printed"})";
  const std::string printed_c = R"({"job_id":"job-C","status":"printed"})";
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), failed_b);
  EXPECT_EQ(std::ranges::count(reports, printed_a), 1);
  EXPECT_EQ(std::ranges::count(reports, printed_c), 1);
  EXPECT_EQ(std::ranges::count(reports, failed_b), 2);
  EXPECT_EQ(reports.size(), 4u);
  EXPECT_LT(std::ranges::find(reports, failed_b) - reports.begin(),
            std::ranges::find(reports, printed_c) - reports.begin());
}

INSTANTIATE_TEST_SUITE_P(Transport, CloudJobs, ::testing::Values(false, true),
                         [](const auto& run) { return run.param ? "Https" : "Http"; });

}  // namespace
