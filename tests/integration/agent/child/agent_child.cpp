// The Agent in a process of its own, built and stopped as run() does it, in a test's world: a
// FakeShell under <root>, the local API on a free port, the poller and the status reports
// against <oms base url>. Prints "LISTENING <port>" once serving; ends with the shell's exit
// code, like the real program (SIGTERM or SIGINT: 0). With a port, it listens there; with
// deadlines, lp and lpstat get those (seconds) instead of the agent's own.
//   agent_child <root> <oms base url> [<port> [<lp deadline> <lpstat deadline>]]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent.hpp"
#include "fake_shell.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s <root> <oms base url> [<port> [<lp s> <lpstat s>]]\n", argv[0]);
    return 2;
  }
  auto shell = std::make_shared<FakeShell>(argv[1]);
  AgentOptions options;
  options.server.port = argc >= 4 ? static_cast<std::uint16_t>(std::atoi(argv[3])) : 0;
  if (argc == 6) {
    options.cups.lp = std::chrono::seconds(std::atoi(argv[4]));
    options.cups.lpstat = std::chrono::seconds(std::atoi(argv[5]));
  }
  options.server.on_listening = [](Result<std::uint16_t> port) {
    if (port) {
      std::printf("LISTENING %u\n", static_cast<unsigned>(*port));
    } else {
      std::printf("NOT-LISTENING\n");
    }
    std::fflush(stdout);
  };
  options.poller.base_url = argv[2];
  options.poller.base_interval = std::chrono::milliseconds(50);
  options.reports.base_url = argv[2];

  Agent agent(*shell, std::move(options));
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
