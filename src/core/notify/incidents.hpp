// Which desktop notifications a run of failures deserves: one per incident, not one per event.
// A printer's fault is one incident until the printer is ready again; jobs that failed on one
// printer for one cause are one incident, its notification replaced with a count, until a job
// prints there or the cause has been quiet for a while. Plain rules, no threads: Notifier wraps
// them for the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell.hpp"

namespace notify {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What a label printer says is wrong with it. The kinds "paper_out", "head_open", "ribbon_out"
// and "paused" have words of their own in every language; any other kind is told in the
// printer's own words, as given.
struct PrinterFault {
  std::string kind = {};    // a stable key; equal kinds are the same fault
  std::string reason = {};  // what happened, in English: "the print head is open"
  std::string action = {};  // what to do, in English: "close the print head"

  bool operator==(const PrinterFault&) const = default;
};

// A job of the merchant's that did not print.
struct JobFailure {
  std::string printer = {};
  std::string state = "failed";  // "failed" (never reached CUPS), "aborted", "canceled"
  std::string why = {};          // its error text or CUPS's message; may be empty
  // The fault that failed it, when the printer said so; a failure on a printer whose fault is
  // open and whose `why` names that fault's reason counts toward that fault too.
  std::optional<std::string> fault_kind = std::nullopt;
};

// What the shell is to do: show (or replace the notification of the same id) or close.
struct NoticeChange {
  enum class Kind { show, close };
  Kind kind = Kind::show;
  Notice notice{};

  bool operator==(const NoticeChange&) const = default;
};

class Incidents {
 public:
  // Jobs failing for one cause further apart than this are incidents of their own.
  static constexpr std::chrono::minutes kQuiet{10};

  explicit Incidents(Clock clock = std::chrono::steady_clock::now);

  std::vector<NoticeChange> job_failed(const JobFailure& failure, std::string_view lang);
  // A job printed there: the printer's job failures are over, the next one is news.
  void job_printed(const std::string& printer);
  // The printer reports this fault: told once, again only when the fault changes.
  std::vector<NoticeChange> printer_fault(const std::string& printer, const PrinterFault& fault,
                                          std::string_view lang);
  // The printer is ready again: its fault's notification goes.
  std::vector<NoticeChange> printer_ready(const std::string& printer);

  // The printers with a fault, and what each is (for the tray).
  const std::map<std::string, PrinterFault>& faults() const;

 private:
  struct FaultIncident {
    std::uint64_t id = 0;
    PrinterFault fault;
    int failed_jobs = 0;
  };
  struct JobIncident {
    std::uint64_t id = 0;
    int count = 0;
    std::chrono::steady_clock::time_point last{};
  };

  Clock clock_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, FaultIncident> fault_incidents_;  // by printer
  std::map<std::string, PrinterFault> faults_;            // the same, for the tray
  // By printer, then cause (state and why).
  std::map<std::string, std::map<std::string, JobIncident>> job_incidents_;
};

// The words of the notifications, in "en", "pl" or "uk" (anything else is English).
Notice fault_notice(std::uint64_t id, const std::string& printer, const PrinterFault& fault,
                    int failed_jobs, std::string_view lang);
Notice job_notice(std::uint64_t id, const JobFailure& failure, int count, std::string_view lang);
// A fault's one line: what happened and what to do ("Out of labels. Load labels.").
std::string fault_words(const PrinterFault& fault, std::string_view lang);

}  // namespace notify
