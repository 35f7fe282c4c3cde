// What the job follower asks the CUPS scheduler, over one connection at a time. The real one
// speaks IPP through libcups; the follower's tests give it a scripted one.
#pragma once

#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.hpp"
#include "cups/job_status.hpp"
#include "cups/printer_status.hpp"

namespace cups {

class FollowerIpp {
 public:
  virtual ~FollowerIpp() = default;

  // Connects within `limit`, dropping any connection held before. A stop requested ends the
  // attempt, and every later request on the connection, within a slice.
  virtual Result<void> open(std::chrono::milliseconds limit, std::stop_token stop) = 0;
  virtual void close() = 0;

  // The requests, on the open connection; see cups/job_status.hpp.
  virtual Result<int> create_subscription(std::chrono::seconds lease,
                                          std::chrono::milliseconds limit) = 0;
  virtual Result<void> renew_subscription(int subscription, std::chrono::seconds lease,
                                          std::chrono::milliseconds limit) = 0;
  virtual Result<void> cancel_subscription(int subscription, std::chrono::milliseconds limit) = 0;
  virtual Result<Notifications> notifications(int subscription, int sequence,
                                              std::chrono::milliseconds limit) = 0;
  virtual Result<std::optional<JobStatus>> job_status(int job_id,
                                                      std::chrono::milliseconds limit) = 0;
  virtual Result<std::vector<PrinterStatus>> printer_statuses(std::chrono::milliseconds limit) = 0;

  // The IPP status of the last answer (a transport failure reads as a server error).
  virtual ipp_status_t status() const = 0;
};

// The scheduler that lp prints to, through libcups (cups/connection.hpp).
std::unique_ptr<FollowerIpp> libcups_follower_ipp();

}  // namespace cups
