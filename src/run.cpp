#include "run.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "agent.hpp"
#include "build_config.hpp"
#include "control/control.hpp"
#include "desktop/desktop_shell.hpp"
#include "headless/headless_shell.hpp"
#include "logging.hpp"

namespace {

bool display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

control::Ask ask_agent(const std::filesystem::path& socket) {
  return [socket](std::string_view request) { return platform::instance_request(socket, request); };
}

}  // namespace

int run(int argc, char** argv) {
  // One agent per user. Of the arguments only --pairing means something; the rest, --minimized
  // included, are ignored.
  const bool display = display_available();
  auto socket = platform::instance_socket(build::app_identifier);
  if (std::find_if(argv + 1, argv + argc,
                   [](const char* a) { return std::strcmp(a, "--pairing") == 0; }) != argv + argc) {
    if (!socket) std::fprintf(stderr, "print-agent: %s\n", socket.error().message.c_str());
    return socket ? control::pairing_prompt(ask_agent(*socket), std::cin, std::cout, std::cerr) : 1;
  }
  std::optional<platform::InstanceListener> listener;
  auto claimed = [&]() -> Result<std::optional<platform::InstanceListener>> {
    if (!socket) return std::unexpected(socket.error());
    return platform::claim_instance(*socket);
  }();
  if (claimed && !*claimed) return control::hand_over(ask_agent(*socket), display, std::cerr);
  if (claimed) listener.emplace(std::move(**claimed));
  if (!claimed)
    std::fprintf(stderr,
                 "print-agent: no control socket, so a second start will not find this agent: %s\n",
                 claimed.error().message.c_str());

  // The desktop's Qt application must be made before any other thread exists.
  auto dirs = platform::app_dirs(build::app_identifier);
  std::unique_ptr<Shell> shell;
  std::string no_desktop;  // why a display was named but isn't used
  if (display) {
    auto desktop = make_desktop_shell(dirs);
    if (desktop)
      shell = std::move(*desktop);
    else
      no_desktop = desktop.error().message;
  }
  if (!shell) shell = std::make_unique<HeadlessShell>(std::move(dirs));
  AgentOptions options;
#ifdef PRINT_AGENT_TEST_BUILD
  // Test builds only: the desktop tests point the cloud requests at the OMS simulator.
  if (const char* oms = std::getenv("PRINT_AGENT_TEST_OMS_URL"); oms != nullptr && *oms != '\0') {
    options.poller.base_url = oms;
    options.reports.base_url = oms;
  }
#endif
  Agent agent(*shell, std::move(options));
  // A second start and `--pairing` reach this agent here.
  std::optional<platform::InstanceServer> control_server;
  if (listener)
    control_server.emplace(std::move(*listener),
                           control::agent_handler(control::agent_hooks(*shell)));
  shell->run_on_main_thread([&agent, &shell, &no_desktop] {
    if (auto started = agent.start(); !started) {
      std::fprintf(stderr, "print-agent: fatal error during start-up: %s\n",
                   started.error().full().c_str());
      shell->exit(1);
      return;
    }
    if (!no_desktop.empty())
      logging::get("shell").warn("Running without windows or tray: {}", no_desktop);
  });
  const int code = shell->run();
  control_server.reset();  // removes the socket: the next start finds no agent
  agent.stop();
  return code;
}
