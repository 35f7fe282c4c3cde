// The local server's shared state; also the shell's one managed object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "config/shared_settings.hpp"
#include "queue/job_queue.hpp"
#include "server/pair_session.hpp"
#include "shell.hpp"

namespace server {

// The pairing's waits, injectable so tests need not sleep.
struct PairTiming {
  using Clock = std::chrono::steady_clock;
  Clock::duration spacing = std::chrono::seconds(10);      // between accepted pairing requests
  Clock::duration answer_wait = std::chrono::seconds(60);  // for the user's answer
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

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
  PairTiming pair_timing;  // set before the first "/pair", never changed after
  // Numbers accepted pairing requests; the main thread records whose dialog it showed last, so
  // that a late timeout never closes a newer request's dialog.
  std::atomic<std::uint64_t> pair_serial{0};
  std::atomic<std::uint64_t> pair_dialog_serial{0};

  queue::JobSender job_tx;
};

}  // namespace server
