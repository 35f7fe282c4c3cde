#include "run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "agent.hpp"
#include "build_config.hpp"
#include "config/policy.hpp"
#include "control/control.hpp"
#include "desktop/desktop_shell.hpp"
#include "headless/headless_shell.hpp"
#include "logging.hpp"
#include "platform/autostart.hpp"
#include "platform/restart.hpp"

namespace {

bool display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

control::Ask ask_agent(const std::filesystem::path& socket,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return [socket, limit](std::string_view request) {
    return platform::instance_request(socket, request, limit);
  };
}

bool has(int argc, char** argv, const char* option) {
  return std::find_if(argv + 1, argv + argc, [option](const char* a) {
           return std::strcmp(a, option) == 0;
         }) != argv + argc;
}

// A window the agent shows may take long on a loaded machine (the web engine's start): a
// second start waits that long to say whether it opened.
constexpr auto kWindowWait = std::chrono::seconds(60);

// A start at login on a desktop without a tray shows nothing; by hand, or before the settings
// window was ever opened (its first opening saves the settings file), it shows the window once.
WindowAtStart window_at_start(int argc, char** argv, const Result<platform::AppDirs>& dirs) {
  if (has(argc, argv, "--settings")) return WindowAtStart::settings;
  if (!has(argc, argv, "--minimized")) return WindowAtStart::settings_without_tray;
  std::error_code ignored;
  const bool set_up = dirs && std::filesystem::exists(dirs->config / "settings.json", ignored);
  return set_up ? WindowAtStart::none_without_tray : WindowAtStart::settings_without_tray;
}

// The administrator's policy file; test builds may name another, owned by the tests' user.
config::PolicySource policy_source() {
  config::PolicySource source;
#ifdef PRINT_AGENT_TEST_BUILD
  if (const char* file = std::getenv("PRINT_AGENT_TEST_POLICY"); file != nullptr && *file != '\0')
    source = {file, ::geteuid()};
#endif
  return source;
}

// A start at login goes on as the policy has it. The system-wide entry starts the agent where the
// policy does and the user's own entry doesn't (that one starts it by itself); the user's own
// entry starts it unless the policy locks start at login off.
bool login_start_goes_on(bool system_entry, const config::PolicySource& source) {
  auto read = config::read_policy(source);
  const config::Policy policy = read && *read ? **read : config::Policy{};
  if (!system_entry) return config::own_start_goes_on(policy);
  auto entry = platform::autostart_entry(build::product_name, build::app_identifier);
  Result<config::OwnLoginEntry> own = config::OwnLoginEntry::none;
  if (entry) own = platform::own_autostart(*entry);
  return config::system_start_goes_on(policy, own.value_or(config::OwnLoginEntry::none));
}

// The watch for a replaced program: once quiet, the shell's loop ends and run() restarts.
update::WatchOptions watch_for_updates(Shell& shell, const DesktopShell* desktop,
                                       std::optional<update::Restart>& restart) {
  update::WatchOptions watch;
  if (desktop) watch.window_open = [desktop] { return desktop->window_open(); };
  auto program = platform::running_program();
  if (!program) return watch;
  watch.program = *program;
  watch.version = build::version;
#ifdef PRINT_AGENT_TEST_BUILD
  if (const char* ms = std::getenv("PRINT_AGENT_UPDATE_CHECK_MS"))
    watch.interval = watch.quiet_interval = std::chrono::milliseconds(std::atoi(ms));
#endif
  watch.restart = [&shell, &restart](const update::Restart& next) {
    restart = next;
    shell.exit(0);
  };
  return watch;
}

int run_agent(int argc, char** argv, std::optional<update::Restart>& restart) {
  // One agent per user. Of the arguments --pairing, --quit and --settings speak to the running
  // agent (--settings starts one when none runs); --minimized marks a start at login; the rest
  // are ignored.
  const bool display = display_available();
  auto socket = platform::instance_socket(build::app_identifier);
  const bool pairing = has(argc, argv, "--pairing"), quit = has(argc, argv, "--quit");
  if (pairing || quit) {
    if (!socket) std::fprintf(stderr, "print-agent: %s\n", socket.error().message.c_str());
    if (!socket) return 1;
    return quit ? control::quit_agent(ask_agent(*socket), std::cerr)
                : control::pairing_prompt(ask_agent(*socket), std::cin, std::cout, std::cerr);
  }
  const bool system_start = has(argc, argv, platform::kSystemAutostartArgument.data());
  if ((system_start || has(argc, argv, "--minimized")) &&
      !login_start_goes_on(system_start, policy_source()))
    return 0;
  std::optional<platform::InstanceListener> listener;
  auto claimed = [&]() -> Result<std::optional<platform::InstanceListener>> {
    if (!socket) return std::unexpected(socket.error());
    return platform::claim_instance(*socket);
  }();
  if (claimed && !*claimed && system_start) return 0;  // already running: nothing to show
  if (claimed && !*claimed)
    return control::hand_over(ask_agent(*socket, kWindowWait), display, std::cerr);
  if (claimed) listener.emplace(std::move(**claimed));
  if (!claimed)
    std::fprintf(stderr,
                 "print-agent: no control socket, so a second start will not find this agent: %s\n",
                 claimed.error().message.c_str());

  // The desktop's Qt application must be made before any other thread exists.
  auto dirs = platform::app_dirs(build::app_identifier);
  std::unique_ptr<Shell> shell;
  DesktopShell* desktop_shell = nullptr;
  std::string no_desktop;   // why a display was named but isn't used
  std::string passed_over;  // why one of two displays isn't used
  if (display) {
    auto desktop = make_desktop_shell(dirs);
    if (desktop) {
      (*desktop)->set_window_at_start(window_at_start(argc, argv, dirs));
      passed_over = (*desktop)->passed_over();
      desktop_shell = desktop->get();
      shell = std::move(*desktop);
    } else {
      no_desktop = desktop.error().message;
    }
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
  options.update = watch_for_updates(*shell, desktop_shell, restart);
  options.policy = policy_source();
  Agent agent(*shell, std::move(options));
  // A second start and `--pairing` reach this agent here.
  std::optional<platform::InstanceServer> control_server;
  if (listener) {
    control::ShowThen show_then;
    if (desktop_shell != nullptr)
      show_then = [desktop_shell](auto done) {
        desktop_shell->show_settings_then(std::move(done));
      };
    control_server.emplace(std::move(*listener),
                           control::agent_handler(control::agent_hooks(*shell, show_then)));
  }
  shell->run_on_main_thread([&agent, &shell, &no_desktop, &passed_over] {
    if (auto started = agent.start(); !started) {
      std::fprintf(stderr, "print-agent: fatal error during start-up: %s\n",
                   started.error().full().c_str());
      shell->exit(1);
      return;
    }
    if (!no_desktop.empty())
      logging::get("shell").warn("Running without windows or tray: {}", no_desktop);
    else if (!passed_over.empty())
      logging::get("shell").warn("Using the other display: {}", passed_over);
  });
  const int code = shell->run();
  control_server.reset();  // removes the socket: the next start finds no agent
  agent.stop();
  return code;
}

}  // namespace

int run(int argc, char** argv) {
  if (has(argc, argv, "--version")) {
    std::printf("print-agent %s\n", build::version.data());
    return 0;
  }
  std::optional<update::Restart> restart;
  const int code = run_agent(argc, argv, restart);
  if (!restart) return code;
  // Stopped: the port and the control socket are free for the new program.
  const Error failed =
      platform::exec_program(restart->program, platform::restart_arguments(argc, argv));
  std::fprintf(stderr, "print-agent: could not restart into %s: %s\n", restart->program.c_str(),
               failed.message.c_str());
  return 1;
}
