// What the agent's children get of it: their standard streams and nothing else. A child that
// outlives the agent holds neither its port nor anyone's connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "agent_process.hpp"
#include "fake_cups.hpp"
#include "oms_simulator.hpp"

namespace {

using namespace agent_test;

const std::string kPrint = R"({"profile_id":"label","format":"zpl","data":"XlhBXlha"})";

// A port no one listens on right now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// lpstat for "/printers", lp for a local job and for a cloud job, while other callers hold
// connections open: each sees only its standard streams (and the script its shell runs).
TEST(AgentChildren, InheritNothingButTheirStandardStreams) {
  TempDir root;
  FakeCups cups;
  cups.reply("lpstat", "-e", {.out = "Zebra\n"});
  OmsSimulator sim;
  sim.set_script({{"polls",
                   {{{"jobs",
                      {{{"id", "cloud-1"},
                        {"document_url", "{base}/files/a.zpl"},
                        {"printer_profile", "label"}}}}}}},
                  {"documents", {{"/files/a.zpl", {{"text", "^XA^FDcloud^FS^XZ"}}}}}});
  save_paired(root.path());
  AgentProcess agent(root.path(), sim.base_url());
  const std::uint16_t port = agent.port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Keep-alive connections of other callers, open all along.
  oms::HttpClient idle_a, idle_b;
  ASSERT_TRUE(idle_a.get(base + "/status", {}));
  ASSERT_TRUE(idle_b.get(base + "/status", {}));

  auto listed = oms::HttpClient().get(base + "/printers", kAuthorized);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  auto printed = oms::HttpClient().post(base + "/print", kAuthorized, kPrint);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->status, 200);
  ASSERT_TRUE(sim.wait_until([](const nlohmann::json& requests) {
    for (const auto& request : requests) {
      if (request["path"] == "/api/print-agent/status") return true;
    }
    return false;
  }));
  ASSERT_TRUE(wait_until(
      [&] {
        int lp = 0;
        for (const auto& call : cups.calls())
          lp += !call.argv.empty() && call.argv[0] == "lp" && call.file.has_value();
        return lp == 2;
      },
      kLimit));

  std::set<std::string> files;
  for (const auto& call : cups.calls()) {
    ASSERT_FALSE(call.fds.empty()) << call.argv[0];
    for (int fd : {0, 1, 2}) EXPECT_TRUE(call.fds.contains(fd)) << call.argv[0] << " " << fd;
    for (const auto& [fd, target] : call.fds) {
      if (fd > 2) {
        EXPECT_EQ(target, (cups.bin() / call.argv[0]).string()) << call.argv[0];
      }
    }
    if (call.file) files.insert(*call.file);
  }
  EXPECT_EQ(files, (std::set<std::string>{"^XA^XZ", "^XA^FDcloud^FS^XZ"}));

  Clock::duration took{};
  EXPECT_EQ(agent.stop(SIGTERM, took), 0);
}

// The agent is killed while lp waits for a CUPS server that does not answer: lp runs on, but
// an agent started at once takes the port and answers.
TEST(AgentChildren, ALeftoverChildHoldsNeitherThePortNorAConnection) {
  TempDir first_root, second_root;
  FakeCups cups;
  cups.reply("lp", {.delay = 60s});
  OmsSimulator sim;
  save_paired(first_root.path());
  const std::uint16_t port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  AgentProcess first(first_root.path(), sim.base_url(), {std::to_string(port)});
  ASSERT_EQ(first.port(), port);
  auto accepted = oms::HttpClient().post(base + "/print", kAuthorized, kPrint);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 200);
  ASSERT_TRUE(wait_until([&] { return !cups.calls().empty() && cups.calls()[0].pid > 0; }, kLimit));
  const pid_t lp = cups.calls()[0].pid;
  first.kill();
  ASSERT_TRUE(process_group_alive(lp));  // the slow child outlived the agent

  AgentProcess second(second_root.path(), sim.base_url(), {std::to_string(port)});
  EXPECT_EQ(second.port(), port);
  auto status = oms::HttpClient::with_timeout(5s)->get(base + "/status", {});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->status, 200);
  EXPECT_TRUE(process_group_alive(lp));

  kill_process_group(lp);
  Clock::duration took{};
  EXPECT_EQ(second.stop(SIGTERM, took), 0);
}

}  // namespace
