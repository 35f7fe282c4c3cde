// The local server's shared state; also the shell's one managed object.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "config/shared_settings.hpp"
#include "queue/job_queue.hpp"
#include "server/pair_session.hpp"
#include "shell.hpp"

namespace server {

struct ServerState {
  ServerState(AppHandle app_, config::SharedSettingsPtr settings_, queue::JobSender job_tx_)
      : app(std::move(app_)), settings(std::move(settings_)), job_tx(std::move(job_tx_)) {}

  AppHandle app;
  config::SharedSettingsPtr settings;

  // Each held only for a few statements, never across a wait.
  std::mutex last_pair_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_pair_request;
  std::mutex pending_pair_mutex;
  std::optional<PairSession> pending_pair;

  queue::JobSender job_tx;
};

}  // namespace server
