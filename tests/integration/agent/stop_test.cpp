// The Agent's stop, in a process of its own (agent_child) with LeakSanitizer on: whatever is in
// flight, a signal ends the process within 2 s with status 0, the log written to its last line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "agent_process.hpp"
#include "fake_cups.hpp"
#include "oms/http_client.hpp"
#include "oms_simulator.hpp"

namespace {

using namespace agent_test;

std::string print_body(const std::string& document) {
  return R"({"profile_id":"label","format":"zpl","data":")" + document + R"("})";
}

// A pairing dialog waiting for the user, a poll the cloud never answers, a job printing and
// two more queued: all of it ends within 2 s, and the queued jobs are said in the log.
TEST(AgentStop, EndsWithinTwoSecondsWhateverIsInFlight) {
  TempDir root;
  FakeCups cups;
  cups.reply("lp", {.delay = 500ms});
  OmsSimulator sim;
  sim.set_script({{"polls", {{{"hang", true}}}}});
  save_paired(root.path());

  AgentProcess agent(root.path(), sim.base_url());
  const std::uint16_t port = agent.port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // The page waits for the user's answer; it gets none, only the connection's end.
  auto pairing = std::async(std::launch::async, [&] {
    return oms::HttpClient().post(base + "/pair", {{"Content-Type", "application/json"}},
                                  R"({"app_name":"Shop"})");
  });
  // The poll is in the cloud's hands, which never answer it.
  ASSERT_TRUE(sim.wait_until([](const nlohmann::json& requests) { return !requests.empty(); }));
  // Three jobs: the first is printing (lp takes 500 ms), two wait behind it.
  for (const char* document : {"Zmlyc3Q=", "c2Vjb25k", "dGhpcmQ="}) {
    auto accepted = oms::HttpClient().post(base + "/print", kAuthorized, print_body(document));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
    ASSERT_EQ(accepted->status, 200);
  }
  // Stopped once lp has the document: what remains of the job is its 500 ms, well inside the
  // second a stop gives it.
  ASSERT_TRUE(wait_until(
      [&] {
        auto calls = cups.calls();
        return !calls.empty() && calls[0].file;
      },
      kLimit));
  ASSERT_EQ(pairing.wait_for(0s), std::future_status::timeout);

  Clock::duration took{};
  EXPECT_EQ(agent.stop(SIGTERM, took), 0);  // 0 also says LeakSanitizer found nothing
  EXPECT_LT(took, 2s);

  ASSERT_EQ(pairing.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(pairing.get().has_value());  // closed without an answer

  const auto calls = cups.calls();
  ASSERT_EQ(calls.size(), 1u);  // the job in hand, and no other
  EXPECT_EQ(calls[0].file, "first");
  const auto lines = log_lines(FakeShell(root.path()).log_path);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(
      " INFO print_agent::queue: Задача печати выполнена успешно"))
      << lines[lines.size() - 2];
  EXPECT_TRUE(lines.back().ends_with(
      " WARN print_agent::queue: Агент остановлен, не напечатано задач из очереди: 2"))
      << lines.back();
  for (const auto& line : lines) EXPECT_EQ(line.find("Request error"), std::string::npos) << line;
}

// lp and lpstat hung on a CUPS server that does not answer: the stop ends both within its 2 s,
// the job is logged as interrupted, and no child is left behind.
TEST(AgentStop, EndsHungCupsToolsInsteadOfWaitingForThem) {
  TempDir root;
  FakeCups cups;
  cups.reply("lp", {.delay = 60s});
  cups.reply("lpstat", {.delay = 60s});
  OmsSimulator sim;
  save_paired(root.path());
  AgentProcess agent(root.path(), sim.base_url());
  const std::uint16_t port = agent.port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto listing = std::async(std::launch::async,
                            [&] { return oms::HttpClient().get(base + "/printers", kAuthorized); });
  auto accepted = oms::HttpClient().post(base + "/print", kAuthorized, print_body("Zmlyc3Q="));
  ASSERT_TRUE(accepted.has_value());
  ASSERT_EQ(accepted->status, 200);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto calls = cups.calls();
        return calls.size() == 2 && calls[0].pid > 0 && calls[1].pid > 0;
      },
      kLimit));

  Clock::duration took{};
  EXPECT_EQ(agent.stop(SIGTERM, took), 0);
  EXPECT_LT(took, 2s);
  ASSERT_EQ(listing.wait_for(kLimit), std::future_status::ready);
  for (const auto& call : cups.calls()) EXPECT_FALSE(process_group_alive(call.pid)) << call.argv[0];
  const auto lines = log_lines(FakeShell(root.path()).log_path);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      lines.back().ends_with(" ERROR print_agent::queue: Ошибка при выполнении задачи "
                             "печати: lp (raw) interrupted: the agent is stopping"))
      << lines.back();
}

// A CUPS scheduler's socket that takes every connection and never answers one.
class SilentCups {
 public:
  explicit SilentCups(const std::filesystem::path& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
  }
  ~SilentCups() {
    for (int fd : taken_) ::close(fd);
    ::close(listener_);
  }
  // Takes what has arrived; how many connections it holds.
  std::size_t taken() {
    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
      taken_.push_back(fd);
    return taken_.size();
  }
  // How many of the connections taken have sent a request that waits for its answer.
  std::size_t asked() const {
    return static_cast<std::size_t>(std::ranges::count_if(taken_, [](int fd) {
      pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
      return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN);
    }));
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  std::vector<int> taken_;
};

// Every wait on a CUPS scheduler that takes the connection and never answers ends with the
// stop: a page's readiness question (/printers/status) and a printer listing (lpstat, here as
// hung as the scheduler) are in hand when SIGTERM comes, and the agent is gone within 2 s.
TEST(AgentStop, EndsWaitsOnACupsSchedulerThatNeverAnswers) {
  TempDir root;
  FakeCups cups;
  cups.reply("lpstat", {.delay = 60s});
  SilentCups scheduler(root.path() / "cups.sock");
  ::setenv("CUPS_SERVER", scheduler.path().c_str(), 1);
  OmsSimulator sim;
  save_paired(root.path());
  AgentProcess agent(root.path(), sim.base_url());
  ::unsetenv("CUPS_SERVER");
  const std::uint16_t port = agent.port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto readiness = std::async(std::launch::async, [&] {
    return oms::HttpClient().get(base + "/printers/status", kAuthorized);
  });
  auto listing = std::async(std::launch::async,
                            [&] { return oms::HttpClient().get(base + "/printers", kAuthorized); });
  // The follower's connection at start and the readiness question's, each waiting for its answer.
  ASSERT_TRUE(wait_until(
      [&] { return scheduler.taken() >= 2 && scheduler.asked() >= 2 && cups.calls().size() == 1; },
      kLimit));

  Clock::duration took{};
  EXPECT_EQ(agent.stop(SIGTERM, took), 0);
  EXPECT_LT(took, 2s);
  ASSERT_EQ(readiness.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(listing.wait_for(kLimit), std::future_status::ready);
}

// Idle, by SIGINT: nothing to say at the end, nothing queued, nothing leaked.
TEST(AgentStop, AnIdleAgentEndsAtOnceAndSaysNothingOfAQueue) {
  TempDir root;
  FakeCups cups;
  OmsSimulator sim;
  AgentProcess agent(root.path(), sim.base_url());
  ASSERT_NE(agent.port(), 0);
  Clock::duration took{};
  EXPECT_EQ(agent.stop(SIGINT, took), 0);
  EXPECT_LT(took, 2s);
  const auto lines = log_lines(FakeShell(root.path()).log_path);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().ends_with(" INFO print_agent: Запуск Print Agent...")) << lines.front();
  for (const auto& line : lines) EXPECT_EQ(line.find("не напечатано"), std::string::npos) << line;
}

}  // namespace
