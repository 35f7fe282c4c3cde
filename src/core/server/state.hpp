// The local server's shared state: what its handlers reach.
#pragma once

#include <memory>

#include "base/blocking.hpp"
#include "config/shared_settings.hpp"
#include "cups/job_history.hpp"
#include "pairing/pairing.hpp"
#include "printer/printer.hpp"
#include "queue/job_queue.hpp"
#include "server/print_waits.hpp"

namespace server {

struct ServerState {
  config::SharedSettingsPtr settings;
  std::shared_ptr<pairing::Pairing> pairing;
  queue::JobSender job_tx;
  base::BlockingExecutor listings;  // lpstat for "/printers" and "/print", CUPS for readiness
  printer::Limits cups;
  // Every job "/print" queues is recorded here; "/jobs" reads it. None: nothing is recorded.
  std::shared_ptr<cups::JobHistory> history;
  // "/print" requests with a client_ref whose first request is still at work.
  PrintWaits print_waits{};
};

}  // namespace server
