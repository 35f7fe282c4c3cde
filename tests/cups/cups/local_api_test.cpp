// "Did it print?" through the whole Agent and a private cupsd: readiness from GET
// /printers/status, each job's end from GET /jobs found by its client_ref, a cloud job's end in
// the log, and the tray's tooltip.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "agent.hpp"
#include "base/json_strict.hpp"
#include "base/process.hpp"
#include "config/settings.hpp"
#include "cupsd_suite.hpp"
#include "fake_shell.hpp"
#include "oms/http_client.hpp"
#include "oms_simulator.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "3b0d6c1e-5a7f-4c2b-8e9d-0f1a2b3c4d5e";

void run(const std::vector<std::string>& argv) {
  auto ran = base::run_process(argv);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(ran->success()) << argv[0] << ": " << ran->err;
}

std::string read_all(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

class LocalApi : public CupsdSuite<LocalApi> {
 protected:
  void SetUp() override {
    CupsdSuite::SetUp();
    if (IsSkipped()) return;
    auto& cups = own_cupsd({.keep_job_history = true});
    for (const char* queue : {"Office", "Paused", "Refusing", "Labels", "Waiting", "ToCancel"})
      cups.add_queue(queue);
    cups.add_failing_queue("Jammed");

    config::Settings settings;
    settings.pair_token = kToken;
    settings.lang = "en";
    settings.profiles = {{"labels", "Labels"},
                         {"jammed", "Jammed"},
                         {"waiting", "Waiting"},
                         {"to_cancel", "ToCancel"}};
    ASSERT_TRUE(config::save_settings(*shell_, settings));

    // One cloud job, for the jammed printer.
    write_file(sim_.dir() / "cloud.zpl", "^XA^FDcloud^FS^XZ");
    sim_.set_script(
        {{"polls",
          {{{"jobs",
             {{{"id", "cloud-9"},
               {"document_url", "/files/cloud.zpl"},
               {"printer_profile", "jammed"}}}}}}},
         {"documents", {{"/files/cloud.zpl", {{"file", (sim_.dir() / "cloud.zpl").string()}}}}}});

    AgentOptions options;
    options.server.port = 0;
    options.server.on_listening = [this](Result<std::uint16_t> port) {
      bound_.set_value(std::move(port));
    };
    options.poller.base_url = sim_.base_url();
    options.poller.base_interval = 100ms;
    options.reports.base_url = sim_.base_url();
    options.follower.interval = 50ms;
    options.tray_status_interval = 100ms;
    agent_ = std::make_unique<Agent>(*shell_, std::move(options));
    ASSERT_TRUE(agent_->start());
    auto port = bound_.get_future().get();
    ASSERT_TRUE(port) << port.error().message;
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  void TearDown() override {
    if (agent_) agent_->stop();
  }

  json get(const std::string& path, long status = 200) {
    auto answer = client_.get(base_ + path, {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_TRUE(answer) << path;
    if (!answer) return {};
    EXPECT_EQ(answer->status, status) << path << ": " << answer->body;
    return json::parse(answer->body);
  }

  void print(const std::string& profile, const std::string& client_ref) {
    const json body = {{"profile_id", profile},
                       {"format", "zpl"},
                       {"data", "XlhBXlha"},
                       {"client_ref", client_ref}};
    auto answer = client_.post(
        base_ + "/print",
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
        body.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->body, R"({"ok":true})");
  }

  // The one job sent with this client_ref, once it is in the state (bounded wait).
  json wait_for(const std::string& client_ref, const std::string& state) {
    json job;
    const bool reached = wait_until(
        [&] {
          const json jobs = get("/jobs?client_ref=" + client_ref)["jobs"];
          EXPECT_EQ(jobs.size(), 1u) << client_ref;
          if (jobs.size() == 1) job = jobs[0];
          return job.value("state", "") == state;
        },
        20s);
    if (!reached) ADD_FAILURE() << client_ref << " never reached " << state << ": " << job.dump();
    return job;
  }

  bool tooltip_has(const std::string& line) {
    std::lock_guard lock(shell_->mutex());
    return !shell_->tooltips.empty() && shell_->tooltips.back().find(line) != std::string::npos;
  }

  TempDir root_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>(root_.path());
  OmsSimulator sim_;
  std::promise<Result<std::uint16_t>> bound_;
  std::unique_ptr<Agent> agent_;
  std::string base_;
  oms::HttpClient client_;
};

TEST_F(LocalApi, ReadinessTable) {
  run({"cupsdisable", "-r", "Out of labels", "Paused"});
  run({"cupsreject", "-r", "Moving to the new warehouse", "Refusing"});
  const json printers = get("/printers/status")["printers"];
  std::map<std::string, json> by_name;
  for (const auto& printer : printers) by_name[printer["name"]] = printer;
  struct Row {
    const char* name;
    const char* state;
    bool accepting;
    json reasons;
    const char* message;
    const char* readiness;
  };
  const Row rows[] = {
      {"Office", "idle", true, json::array(), "", "ready"},
      {"Paused", "stopped", true, {"paused"}, "Out of labels", "stopped"},
      {"Refusing", "idle", false, json::array(), "Moving to the new warehouse", "attention"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(by_name.contains(row.name));
    const json& printer = by_name[row.name];
    EXPECT_EQ(printer["state"], row.state);
    EXPECT_EQ(printer["accepting_jobs"], row.accepting);
    EXPECT_EQ(printer["state_reasons"], row.reasons);
    EXPECT_EQ(printer["state_message"], row.message);
    EXPECT_EQ(printer["readiness"], row.readiness);
  }
  EXPECT_EQ(printers.size(), 7u);

  // The mapped printer that is stopped shows in the tray's tooltip, and goes once it runs again.
  run({"cupsdisable", "-r", "Cover open", "Labels"});
  EXPECT_TRUE(
      wait_until([&] { return tooltip_has("Printer Labels needs attention: Cover open"); }, 10s));
  run({"cupsenable", "Labels"});
  EXPECT_TRUE(wait_until([&] { return !tooltip_has("Printer Labels"); }, 10s));
}

TEST_F(LocalApi, FollowThroughTable) {
  run({"cupsdisable", "-r", "Out of labels", "Waiting"});
  run({"cupsdisable", "ToCancel"});
  print("labels", "ref-done");
  print("jammed", "ref-jammed");
  print("waiting", "ref-waiting");
  print("to_cancel", "ref-cancel");

  // A disabled queue: pending, and the record says why.
  const json pending = wait_for("ref-waiting", "pending");
  EXPECT_EQ(pending["reason"], "printer-stopped");
  EXPECT_EQ(pending["message"], "Out of labels");
  EXPECT_EQ(pending["ended_at"], nullptr);

  const json to_cancel = wait_for("ref-cancel", "pending");
  run({"cancel", "ToCancel-" + std::to_string(to_cancel["cups_job_id"].get<int>())});
  const json canceled = wait_for("ref-cancel", "canceled");
  run({"cupsenable", "Waiting"});
  const json completed_late = wait_for("ref-waiting", "completed");
  const json completed = wait_for("ref-done", "completed");
  const json aborted = wait_for("ref-jammed", "aborted");
  EXPECT_EQ(aborted["message"], "the printer reports a paper jam");

  for (const json& job : {completed, aborted, canceled, completed_late}) {
    SCOPED_TRACE(job.dump());
    EXPECT_EQ(job["source"], "local");
    EXPECT_EQ(job["format"], "zpl");
    EXPECT_EQ(job["size"], 6);
    EXPECT_NE(job["cups_job_id"], nullptr);
    EXPECT_NE(job["sent_at"], nullptr);
    EXPECT_NE(job["ended_at"], nullptr);
  }
  EXPECT_EQ(cups_->wait_for_jobs("Labels", 1)[0], "^XA^XZ");

  // The cloud job: reported "printed" once lp took it, its abort in CUPS said in the log.
  ASSERT_TRUE(sim_.wait_until([](const json& requests) {
    return std::ranges::any_of(requests, [](const json& r) {
      return r["path"] == "/api/print-agent/status" &&
             r["body"] == R"({"job_id":"cloud-9","status":"printed"})";
    });
  }));
  json cloud;
  (void)wait_until(
      [&] {
        const json all = get("/jobs");
        for (const auto& job : all["jobs"])
          if (job["cloud_job_id"] == "cloud-9") cloud = job;
        return cloud.value("state", "") == "aborted";
      },
      20s);
  EXPECT_EQ(cloud["source"], "cloud");
  EXPECT_EQ(cloud["state"], "aborted");

  // The tray tells the last job to end: one more jam once all the others have ended.
  print("jammed", "ref-jammed-last");
  wait_for("ref-jammed-last", "aborted");
  const std::string told = "Last job on Jammed was aborted: the printer reports a paper jam";
  EXPECT_TRUE(wait_until([&] { return tooltip_has(told); }, 10s));

  agent_->stop();
  EXPECT_NE(read_all(shell_->log_path)
                .find("Cloud job cloud-9 was aborted in CUPS: the printer "
                      "reports a paper jam"),
            std::string::npos);
}

}  // namespace
