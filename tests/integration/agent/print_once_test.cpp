// One client_ref, one print, in the Agent's own process (agent_child, fake lp and lpstat): the
// record is taken as the request arrives, so requests that meet it (a second tab, a retry while
// the printer listing is slow, a retry after the agent restarted) queue nothing and get the
// first request's answer; the history outlives the process, and a damaged history file costs
// the history, not the start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "agent_process.hpp"
#include "cups/history_file.hpp"
#include "fake_cups.hpp"
#include "oms_simulator.hpp"

namespace {

using namespace agent_test;

std::string print_body(const std::string& profile, const std::optional<std::string>& ref) {
  nlohmann::json body = {{"profile_id", profile}, {"format", "zpl"}, {"data", "XlhBXlha"}};
  if (ref) body["client_ref"] = *ref;
  return body.dump();
}

struct Answer {
  long status = 0;
  std::string body;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << answer.status << " " << answer.body;
}

Answer post_print(std::uint16_t port, const std::string& body) {
  auto answer = oms::HttpClient().post("http://127.0.0.1:" + std::to_string(port) + "/print",
                                       kAuthorized, body);
  if (!answer) return {0, answer.error().message};
  return {answer->status, answer->body};
}

nlohmann::json jobs(std::uint16_t port, const std::string& ref) {
  auto answer = oms::HttpClient().get(
      "http://127.0.0.1:" + std::to_string(port) + "/jobs?client_ref=" + ref, kAuthorized);
  if (!answer || answer->status != 200) return nlohmann::json::array();
  return nlohmann::json::parse(answer->body)["jobs"];
}

std::size_t runs(const FakeCups& cups, const std::string& tool) {
  const auto calls = cups.calls();
  return static_cast<std::size_t>(std::ranges::count_if(
      calls, [&](const ToolCall& call) { return !call.argv.empty() && call.argv[0] == tool; }));
}

constexpr const char* kQueued = R"({"ok":true})";
constexpr const char* kLpSaid = "request id is Office-12 (1 file(s))\n";

class PrintOnce : public ::testing::Test {
 protected:
  PrintOnce() {
    // An unmapped profile lists the printers, slowly: the window in which a retry used to find
    // no record and print a second time.
    cups.reply("lpstat", "-e", {.out = "Zebra\nOffice\n", .delay = 1500ms});
    cups.reply("lpstat", "-d", {.out = "system default destination: Office\n"});
    cups.reply("lp", {.out = kLpSaid});
    save_paired(root.path());
  }

  std::filesystem::path history_file() const {
    return FakeShell(root.path()).state_path / "jobs.json";
  }

  TempDir root;
  FakeCups cups;
  OmsSimulator sim;
};

// Requests that meet at the same ref, side by side and one after the other, each with the number
// of lp runs it may cost; requests without a ref are as before.
TEST_F(PrintOnce, OneClientRefQueuesOneJobAndEveryRequestWithItGetsTheFirstAnswer) {
  AgentProcess agent(root.path(), sim.base_url());
  const std::uint16_t port = agent.port();
  ASSERT_NE(port, 0);

  // Two tabs at the same moment, the listing slow: one job, the same answer to both.
  auto first = std::async(std::launch::async,
                          [&] { return post_print(port, print_body("other", "order-7-print-1")); });
  auto second = std::async(
      std::launch::async, [&] { return post_print(port, print_body("other", "order-7-print-1")); });
  // The record is there while the listing runs, before a printer is chosen: a retry that asks
  // /jobs first finds it.
  ASSERT_TRUE(wait_until([&] { return jobs(port, "order-7-print-1").size() == 1; }, 1s));
  const auto early = jobs(port, "order-7-print-1");
  EXPECT_EQ(early[0]["printer"], "");
  EXPECT_EQ(early[0]["state"], "queued");
  EXPECT_EQ(runs(cups, "lp"), 0u);
  const Answer a = first.get();
  const Answer b = second.get();
  EXPECT_EQ(a, (Answer{200, kQueued}));
  EXPECT_EQ(b, a);
  ASSERT_TRUE(wait_until([&] { return runs(cups, "lp") == 1; }, kLimit));
  EXPECT_EQ(runs(cups, "lpstat"), 2u) << "one listing (-e, -d), for the first request only";

  // The same ref once the job has printed: the same answer at once, nothing queued.
  EXPECT_EQ(post_print(port, print_body("other", "order-7-print-1")), a);
  // A reprint is a new print with a new ref.
  EXPECT_EQ(post_print(port, print_body("label", "order-7-print-2")), (Answer{200, kQueued}));
  ASSERT_TRUE(wait_until([&] { return runs(cups, "lp") == 2; }, kLimit));

  const auto listed = jobs(port, "order-7-print-1");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["printer"], "Office");
  EXPECT_EQ(listed[0]["profile"], "other");

  // Refused before anything was queued (CUPS can't list its printers): the record ends
  // "failed" with the answer's words, and a retry gets that answer without a second listing,
  // even once CUPS answers again. A new ref prints.
  cups.reply("lpstat", "-e", {.err = "lpstat: Bad file descriptor\n", .exit_code = 1});
  const std::size_t listings = runs(cups, "lpstat");
  const Answer refused = post_print(port, print_body("other", "order-8-print-1"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.body.starts_with(R"({"ok":false,"error":"Failed to query system printers: )"))
      << refused.body;
  const std::size_t after_refusal = runs(cups, "lpstat");
  EXPECT_GT(after_refusal, listings);
  cups.reply("lpstat", "-e", {.out = "Zebra\nOffice\n"});
  EXPECT_EQ(post_print(port, print_body("other", "order-8-print-1")), refused);
  EXPECT_EQ(runs(cups, "lpstat"), after_refusal);
  const auto failed = jobs(port, "order-8-print-1");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["state"], "failed");
  EXPECT_EQ(failed[0]["message"], nlohmann::json::parse(refused.body)["error"]);
  EXPECT_EQ(post_print(port, print_body("other", "order-8-print-2")), (Answer{200, kQueued}));
  ASSERT_TRUE(wait_until([&] { return runs(cups, "lp") == 3; }, kLimit));

  // Without a ref nothing changes: two requests, two jobs.
  EXPECT_EQ(post_print(port, print_body("label", std::nullopt)), (Answer{200, kQueued}));
  EXPECT_EQ(post_print(port, print_body("label", std::nullopt)), (Answer{200, kQueued}));
  EXPECT_TRUE(wait_until([&] { return runs(cups, "lp") == 5; }, kLimit));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs(cups, "lp"), 5u);
}

// The history is in the state folder (owner-only) a moment after a job, and the next process
// reads it back: the job is found by its ref, a retry with it prints nothing, new jobs go on
// from its id.
TEST_F(PrintOnce, TheHistoryOutlivesTheProcess) {
  cups.reply("lp", {.out = "request id is Zebra-12 (1 file(s))\n"});
  std::uint64_t id = 0;
  {
    AgentProcess agent(root.path(), sim.base_url());
    const std::uint16_t port = agent.port();
    ASSERT_NE(port, 0);
    ASSERT_EQ(post_print(port, print_body("label", "kept-1")), (Answer{200, kQueued}));
    ASSERT_TRUE(wait_until([&] { return runs(cups, "lp") == 1; }, kLimit));
    ASSERT_TRUE(wait_until(
        [&] {
          auto kept = cups::load_history(history_file());
          return kept && kept->size() == 1 && (*kept)[0].state != "queued";
        },
        kLimit));
    struct stat info{};
    ASSERT_EQ(::stat(history_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto listed = jobs(port, "kept-1");
    ASSERT_EQ(listed.size(), 1u);
    id = listed[0]["id"].get<std::uint64_t>();
    Clock::duration took{};
    ASSERT_EQ(agent.stop(SIGTERM, took), 0);
  }

  AgentProcess again(root.path(), sim.base_url());
  const std::uint16_t port = again.port();
  ASSERT_NE(port, 0);
  const auto listed = jobs(port, "kept-1");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["printer"], "Zebra");
  EXPECT_EQ(listed[0]["cups_job_id"], 12);
  EXPECT_EQ(post_print(port, print_body("label", "kept-1")), (Answer{200, kQueued}));
  EXPECT_EQ(post_print(port, print_body("label", "kept-2")), (Answer{200, kQueued}));
  ASSERT_TRUE(wait_until([&] { return runs(cups, "lp") == 2; }, kLimit));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs(cups, "lp"), 2u) << "kept-1 printed once, kept-2 once";
  EXPECT_EQ(jobs(port, "kept-2")[0]["id"], id + 1);
}

// A damaged file: one WARN line, an empty history, an agent that serves; the next write
// replaces the file with a whole one.
TEST_F(PrintOnce, ADamagedHistoryFileIsOneWarningAndAnEmptyHistory) {
  std::filesystem::create_directories(history_file().parent_path());
  write_file(history_file(), R"({"jobs":[{"id":1,"source":"local","profile":)");
  AgentProcess agent(root.path(), sim.base_url());
  const std::uint16_t port = agent.port();
  ASSERT_NE(port, 0);
  auto all =
      oms::HttpClient().get("http://127.0.0.1:" + std::to_string(port) + "/jobs", kAuthorized);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->body, R"({"jobs":[]})");

  ASSERT_EQ(post_print(port, print_body("label", "after-damage")), (Answer{200, kQueued}));
  ASSERT_TRUE(wait_until(
      [&] {
        auto kept = cups::load_history(history_file());
        return kept && kept->size() == 1;
      },
      kLimit));
  Clock::duration took{};
  ASSERT_EQ(agent.stop(SIGTERM, took), 0);
  std::vector<std::string> warnings;  // of the history (no CUPS to follow the job is another)
  for (const auto& line : log_lines(FakeShell(root.path()).log_path)) {
    if (line.find(" WARN ") != std::string::npos && line.find("history") != std::string::npos)
      warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("The job history in " + history_file().string() +
                             " can't be read, starting without it: "),
            std::string::npos)
      << warnings[0];
}

}  // namespace
