#include "run.hpp"

#include <cstdio>

#include "agent.hpp"
#include "build_config.hpp"
#include "headless/headless_shell.hpp"

int run() {
  // The desktop shell is not built yet: the agent runs headless, display or not.
  AppHandle shell = std::make_shared<HeadlessShell>(platform::app_dirs(build::app_identifier));
  Agent agent(shell);
  shell->run_on_main_thread([&agent, &shell] {
    if (auto started = agent.start(); !started) {
      std::fprintf(stderr, "print-agent: fatal error during start-up: %s\n", started.error().full().c_str());
      shell->exit(1);
    }
  });
  const int code = shell->run();
  agent.stop();
  return code;
}
