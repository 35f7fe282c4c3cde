// The local API alone for the /print accept benchmark: the real server, headless shell and
// settings, with a queue whose receiver drops every job at once, so that a run of thousands of
// 1.5 MB documents measures accepting them and not memory filling up behind the printer.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "build_config.hpp"
#include "headless/headless_shell.hpp"
#include "queue/job_queue.hpp"
#include "server/server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto shell = std::make_shared<HeadlessShell>(platform::app_dirs(build::app_identifier));
  std::thread([set, shell] {
    int received = 0;
    sigwait(&set, &received);
    shell->exit(0);
  }).detach();

  auto [jobs_tx, jobs_rx] = queue::make_job_queue();
  std::thread([rx = std::move(jobs_rx)]() mutable {
    while (rx.receive()) {
    }
  }).detach();

  server::ServerOptions options;
  options.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  auto state = server::start_server(shell, std::move(jobs_tx), std::move(options));
  const int code = shell->run();
  std::_Exit(code);
}
