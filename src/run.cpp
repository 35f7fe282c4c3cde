#include "run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent.hpp"
#include "build_config.hpp"
#include "headless/headless_shell.hpp"
#include "logging.hpp"

namespace {

// SIGTERM and SIGINT end the agent with status 0. They are blocked here, before any thread
// exists, so that only the waiting thread ever receives them.
void exit_on_signals(Shell& shell) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &shell] {
    int received = 0;
    sigwait(&set, &received);
    shell.exit(0);
  }).detach();
}

}  // namespace

void run() {
  // The desktop shell is not built yet: the agent runs headless, display or not.
  auto shell = std::make_shared<HeadlessShell>(platform::app_dirs(build::app_identifier));
  exit_on_signals(*shell);
  shell->run_on_main_thread([shell] {
    if (auto started = on_startup(shell); !started) {
      std::fprintf(stderr, "print-agent: fatal error during start-up: %s\n", started.error().full().c_str());
      shell->exit(1);
    }
  });
  const int code = shell->run();
  logging::flush(std::chrono::seconds(1));
  // Detached tasks still run: skip static destructors they might be using.
  std::_Exit(code);
}
