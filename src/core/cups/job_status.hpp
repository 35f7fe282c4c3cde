// A job's state as CUPS tells it, asked directly (Get-Job-Attributes) or carried by the events
// of a subscription with pull delivery (Create-Printer-Subscriptions on the whole scheduler,
// Get-Notifications). A subscription on the scheduler rather than on each job: CUPS deletes a
// job's own subscription, with its unread events, the moment the job ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cups/connection.hpp"

namespace cups {

struct JobStatus {
  std::string
      state;  // "pending", "held", "processing", "stopped", "canceled", "aborted", "completed"
  std::string reason;   // job-state-reasons keywords, comma-separated, "none" left out
  std::string message;  // job-printer-state-message, or the event's text

  bool operator==(const JobStatus&) const = default;
};

struct JobEvent {
  int sequence = 0;
  int job_id = 0;
  JobStatus status;
};

struct Notifications {
  std::vector<JobEvent> events;  // job events in sequence order
  int first_sequence = 0;        // of the first event of any kind returned, 0 when none
  int last_sequence = 0;         // of the last one, 0 when none
};

// Nothing when CUPS no longer knows the job.
Result<std::optional<JobStatus>> job_status(Connection& cups, int job_id,
                                            std::chrono::milliseconds limit);

// A subscription to every job's state changes, held for `lease`; its id.
Result<int> create_subscription(Connection& cups, std::chrono::seconds lease,
                                std::chrono::milliseconds limit);
Result<void> renew_subscription(Connection& cups, int subscription, std::chrono::seconds lease,
                                std::chrono::milliseconds limit);
Result<void> cancel_subscription(Connection& cups, int subscription,
                                 std::chrono::milliseconds limit);

// The events from `sequence` on. A subscription CUPS has dropped (lease over, scheduler reset)
// is an error with the connection's status IPP_STATUS_ERROR_NOT_FOUND.
Result<Notifications> notifications(Connection& cups, int subscription, int sequence,
                                    std::chrono::milliseconds limit);

}  // namespace cups
