// Whether each printer can print now, as CUPS itself sees it: one CUPS-Get-Printers round trip.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cups/connection.hpp"

namespace cups {

struct PrinterStatus {
  std::string name;
  std::string state;  // "idle", "printing" or "stopped"
  bool accepting_jobs = false;
  std::vector<std::string>
      state_reasons;          // CUPS's keywords ("media-empty-error", "paused"…), never "none"
  std::string state_message;  // the printer's or backend's last words, often empty

  bool operator==(const PrinterStatus&) const = default;
};

// Every printer and class the scheduler knows, in its order (by name). Blocking, bounded by
// `limit`, and ended early by a stop.
Result<std::vector<PrinterStatus>> printer_statuses(
    std::chrono::milliseconds limit = std::chrono::seconds(10), std::stop_token stop = {});
// The same on an open connection.
Result<std::vector<PrinterStatus>> printer_statuses(Connection& cups,
                                                    std::chrono::milliseconds limit);

// What a person needs to know in one word: "ready", "busy", "attention" (jobs are refused or the
// printer reports a fault: out of media, offline, door open…) or "stopped" (paused in CUPS).
std::string_view readiness(const PrinterStatus& status);

// {"printers":[{"name":…,"state":…,"accepting_jobs":…,"state_reasons":[…],"state_message":…,
// "readiness":…}]}, compact.
std::string printer_statuses_to_json(const std::vector<PrinterStatus>& printers);

}  // namespace cups
