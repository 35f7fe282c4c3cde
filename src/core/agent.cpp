#include "agent.hpp"

#include <system_error>

#include "commands.hpp"
#include "config/settings.hpp"
#include "logging.hpp"
#include "oms/report_status.hpp"
#include "poller/cloud_poller.hpp"
#include "queue/worker.hpp"
#include "server/server.hpp"
#include "tray.hpp"

namespace {

void install_logging(Shell& app) {
  auto dir = app.log_dir();
  if (!dir) return;  // no log at all for this run
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  LOG_GUARD = logging::install_file_logging(*dir, {.color = logging::color_from_environment()});
}

}  // namespace

Result<void> on_startup(const AppHandle& app) {
  app->set_accessory_policy();
  install_logging(*app);
  logging::get().info("Запуск Print Agent...");

  // The queue exists before anything that produces jobs is started.
  queue::JobSender job_tx = queue::start_queue_worker(app, {.report = oms::OutcomeReporter()});

  // Returns at once; a port already taken only costs the local API.
  std::shared_ptr<server::ServerState> state = server::start_server(app, job_tx);

  // The poller shares the server's settings, so a token saved anywhere is used at its next cycle.
  poller::start_cloud_poller(state->settings, std::move(job_tx));

  // Lives as long as the process for now; the shell holds it only weakly.
  static std::shared_ptr<CommandContext> commands;
  commands = std::make_shared<CommandContext>(CommandContext{state->settings, state->pairing});
  app->manage(commands);

  if (app->exists("main")) app->hide_on_close("main");

  // The tray's language comes from a copy of its own; start-up takes no lock.
  const config::Settings initial = config::load_settings(*app);
  const std::string lang = initial.lang.value_or(detect_system_lang());
  std::weak_ptr<Shell> weak = app;
  if (auto tray = app->create_tray(tray_menu(lang), [weak](const std::string& id) {
        if (auto shell = weak.lock()) on_tray_click(*shell, id);
      });
      !tray) {
    return std::unexpected(tray.error());
  }
  return {};
}
