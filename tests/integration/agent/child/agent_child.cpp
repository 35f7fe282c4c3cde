// The Agent in a process of its own, built and stopped as run() does it, in a test's world: a
// FakeShell under <root>, the local API on a free port, the poller and the status reports
// against <oms base url>. Prints "LISTENING <port>" once serving; ends with the shell's exit
// code, like the real program (SIGTERM or SIGINT: 0).
//   agent_child <root> <oms base url>
#include <chrono>
#include <cstdio>

#include "agent.hpp"
#include "fake_shell.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <root> <oms base url>\n", argv[0]);
    return 2;
  }
  auto shell = std::make_shared<FakeShell>(argv[1]);
  AgentOptions options;
  options.server.port = 0;
  options.server.on_listening = [](Result<std::uint16_t> port) {
    if (port) std::printf("LISTENING %u\n", static_cast<unsigned>(*port));
    std::fflush(stdout);
  };
  options.poller.base_url = argv[2];
  options.poller.base_interval = std::chrono::milliseconds(50);
  options.reports.base_url = argv[2];

  Agent agent(shell, std::move(options));
  shell->run_on_main_thread([&agent, &shell] {
    if (auto started = agent.start(); !started) {
      std::fprintf(stderr, "agent_child: start-up failed: %s\n", started.error().full().c_str());
      shell->exit(1);
    }
  });
  const int code = shell->run();
  agent.stop();
  return code;
}
