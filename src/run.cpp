#include "run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent.hpp"
#include "build_config.hpp"
#include "headless/headless_shell.hpp"
#include "logging.hpp"
#include "qt/qt_shell.hpp"

namespace {

// SIGTERM and SIGINT end the agent with status 0. They are blocked before any thread exists
// (the Qt shell starts threads of its own), so that only the waiting thread ever receives them.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void exit_on_signals(sigset_t set, Shell& shell) {
  std::thread([set, &shell] {
    int received = 0;
    sigwait(&set, &received);
    shell.exit(0);
  }).detach();
}

template <class ShellType>
[[noreturn]] void run_with(std::shared_ptr<ShellType> shell, sigset_t stop_signals) {
  exit_on_signals(stop_signals, *shell);
  shell->run_on_main_thread([shell] {
    if (auto started = on_startup(shell); !started) {
      std::fprintf(stderr, "print-agent: fatal error during start-up: %s\n",
                   started.error().full().c_str());
      shell->exit(1);
    }
  });
  const int code = shell->run();
  logging::flush(std::chrono::seconds(1));
  // Detached tasks still run: skip static destructors they might be using.
  std::_Exit(code);
}

bool display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace

void run() {
  const sigset_t stop_signals = block_stop_signals();
  if (display_available())
    run_with(make_qt_shell(platform::app_dirs(build::app_identifier)), stop_signals);
  run_with(std::make_shared<HeadlessShell>(platform::app_dirs(build::app_identifier)),
           stop_signals);
}
