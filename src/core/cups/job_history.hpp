// The last jobs the agent handled, from the moment each was queued to its end inside CUPS, kept
// in memory for "did it print?" questions. Bounded: the oldest record goes when a new one comes.
// Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_strict.hpp"

namespace cups {

using TimePoint = std::chrono::system_clock::time_point;

// The states a record passes through. The agent's own: "queued" (waiting in the agent's queue),
// "sent" (lp accepted it; CUPS not asked yet), "failed" (never reached CUPS). CUPS's: "pending",
// "held", "processing", "stopped", and the ends "completed", "canceled", "aborted". "unknown":
// CUPS no longer knows the job, or lp named no job id.
bool is_end_state(std::string_view state);

// What "/print" answered: 200 {"ok":true}, or the status with {"ok":false,"error":...}.
struct PrintAnswer {
  unsigned status = 200;
  std::optional<std::string> error{};

  bool operator==(const PrintAnswer&) const = default;
};

struct JobRecord {
  std::uint64_t id = 0;  // the agent's own number, from 1, in queue order
  std::string source{};  // "local" or "cloud"
  std::optional<std::string> cloud_job_id{};
  std::string profile{};
  std::string printer{};
  std::string format{};
  std::optional<std::uint64_t> size{};  // bytes of the document, once decoded
  std::optional<std::string> client_ref{};
  TimePoint queued_at{};
  std::optional<TimePoint> sent_at{};
  std::optional<TimePoint> ended_at{};
  std::optional<int> cups_job_id{};
  std::string state = "queued";
  std::string reason{};   // CUPS's job-state-reasons keywords, comma-separated, "none" left out
  std::string message{};  // words for a person: the printer's message, or why the agent failed
  // What "/print" answered the request that made the record (local jobs with a client_ref),
  // once it has answered: a request with the same client_ref gets the same answer.
  std::optional<PrintAnswer> answer{};

  bool operator==(const JobRecord&) const = default;
};

class JobHistory {
 public:
  static constexpr std::size_t kCapacity = 200;

  explicit JobHistory(std::size_t capacity = kCapacity);

  // Keeps the record under the next id (which it returns); its queued_at is set to now when
  // left empty. The oldest record is dropped when the history is full.
  std::uint64_t add(JobRecord record);

  // A print request's record, found or made in one step: the newest kept record with the same
  // client_ref (which the record must have), or else the record itself, added now (`fresh`).
  struct Claim {
    std::uint64_t id = 0;
    bool fresh = false;
    std::optional<PrintAnswer> answer{};  // the found record's, if it has one
  };
  Claim claim(JobRecord record);

  // Puts back the records kept by an earlier run (ascending, consecutive ids; at most the
  // capacity) in place of any kept now; new ids go on after them. Before the history is used.
  void restore(std::vector<JobRecord> records);

  // Called after every add, claim and update that changes a record, on the caller's thread,
  // outside the lock. Set once, before the history is used.
  void on_change(std::function<void()> listener);

  // Changes the record if it is still kept; returns it as changed, or nothing once it is gone.
  std::optional<JobRecord> update(std::uint64_t id, const std::function<void(JobRecord&)>& change);

  // Called with each record as it reaches its end (an add or update that puts it into an end
  // state), on the caller's thread, outside the history's lock; any thread. Reset it before
  // what it calls goes.
  void set_on_end(std::function<void(const JobRecord&)> on_end);

  // Newest first; only those whose client_ref equals the given one, when one is given.
  std::vector<JobRecord> list(std::optional<std::string_view> client_ref = std::nullopt) const;

  // Of the kept records, the one that reached its end most recently (an add or update that put
  // it into an end state), whatever the order the jobs were queued in; nothing when none has.
  std::optional<JobRecord> last_ended() const;

 private:
  mutable std::mutex mutex_;
  std::deque<JobRecord> records_;   // ascending ids, no gaps
  std::deque<std::uint64_t> ends_;  // beside records_: when each ended, by end count; 0 not yet
  std::size_t capacity_;
  std::function<void()> changed_;
  std::uint64_t next_id_ = 1;
  std::uint64_t end_count_ = 0;
  std::function<void(const JobRecord&)> on_end_;

  std::uint64_t add_locked(JobRecord record);
  void tell_changed() const {
    if (changed_) changed_();
  }
};

// {"jobs":[{…}]}, compact, in the given order; absent values are null.
std::string jobs_to_json(const std::vector<JobRecord>& jobs);

// One record's fields in the order "/jobs" lists them, each time written by `time` (the history
// file keeps milliseconds, "/jobs" RFC 3339 text).
ordered_json job_fields(const JobRecord& job, const std::function<ordered_json(TimePoint)>& time);

}  // namespace cups
