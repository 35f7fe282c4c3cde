// Tells the merchant, by desktop notification, when a job of theirs fails and when a label
// printer reports a fault, in the tray's language; clicking one opens the settings window. Any
// thread. The incident rules (incidents.hpp) keep it to one notification per incident.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cups/job_history.hpp"
#include "notify/incidents.hpp"
#include "shell.hpp"

namespace notify {

class Notifier {
 public:
  // `lang` gives the tray's language at the moment of telling; it is called under this class's
  // lock and must not wait. `changed` is called (outside the lock) when the set of printer
  // faults changes.
  Notifier(Shell& app, std::function<std::string()> lang, std::function<void()> changed = {},
           Clock clock = std::chrono::steady_clock::now);

  // A job's record as it reached its end (the job history's hook): a local or cloud job that
  // failed, was aborted or canceled is told; one that completed ends its printer's run of
  // failures. The settings window's test prints say their outcome there, not here.
  void job_ended(const cups::JobRecord& record);
  void job_failed(const JobFailure& failure);

  // What the label printer's status says now: a fault (told once per fault, until the printer
  // is ready again), or nothing wrong (its notification goes). Called whenever the printer was
  // asked; telling the same state again changes nothing.
  void printer_status(const std::string& printer, const std::optional<PrinterFault>& fault);

  // The printers with a fault now, each with its words in lang ("Out of labels. Load labels.").
  struct FaultLine {
    std::string printer;
    std::string words;
  };
  std::vector<FaultLine> faults(std::string_view lang) const;

 private:
  void apply(const std::vector<NoticeChange>& changes);

  Shell& app_;
  std::function<std::string()> lang_;
  std::function<void()> changed_;
  mutable std::mutex mutex_;
  Incidents incidents_;
};

// Where no notification can be shown (no display, no notification service): one line in the log.
void log_notice(const Notice& notice);

}  // namespace notify
