// The job follower's knowledge between two looks at CUPS, and the looks themselves; the
// follower's thread (cups/follower.hpp) decides when each happens. Touched by one thread only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <vector>

#include "cups/follower.hpp"
#include "cups/follower_ipp.hpp"
#include "cups/job_history.hpp"
#include "cups/job_status.hpp"
#include "cups/printer_status.hpp"

namespace spdlog {
class logger;
}

namespace cups {

class JobWatch {
 public:
  JobWatch(JobHistory& history, const FollowerOptions& options, FollowerIpp& cups,
           FollowerClock clock, std::stop_token stop);

  bool idle() const { return followed_.empty(); }

  // Subscribes before the first job, so that even a job that ends at once is told by an event.
  // Quiet: a scheduler that isn't there yet is asked again with the first job.
  void prepare();

  // Nothing followed: the connection goes (the scheduler drops idle ones itself after a while).
  void rest();

  // When the subscription is next due for renewal while nothing is followed, if there is one.
  std::optional<std::chrono::steady_clock::time_point> renewal() const;

  // Renews the subscription if it is due, while nothing is followed.
  void keep_alive();

  void add(JobRecord record);

  // One look: events (or direct questions), each state written to the history.
  void look();

  // Gives the subscription back; best effort, bounded, the stop no longer applies.
  void finish();

 private:
  bool connect();
  void lost(const Error& error);
  void subscribe();
  void renew_if_due();
  void pull();
  void on_event(JobEvent& event);
  JobStatus own_words(int job_id, JobStatus told);
  void ask();
  JobStatus explain(JobStatus status, const std::string& printer);
  void record(std::map<int, JobRecord>::iterator it, const JobStatus& status);

  JobHistory& history_;
  const FollowerOptions& options_;
  FollowerIpp& ipp_;
  FollowerClock clock_;
  std::stop_token stop_;
  spdlog::logger& log_;

  bool connected_ = false;
  bool outage_ = false;
  int subscription_ = 0;
  bool refused_ = false;
  int sequence_ = 1;
  std::chrono::steady_clock::time_point renewed_{};
  bool resync_ = false;
  std::map<int, JobRecord> followed_;  // by CUPS job id
  std::vector<int> fresh_;             // followed since the last look
  std::map<int, JobStatus> recent_ends_;
  std::optional<std::vector<PrinterStatus>> printers_;  // read once per look, when needed
};

}  // namespace cups
