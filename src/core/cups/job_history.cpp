/*
 * Holds a bounded queue of records and, beside it, a queue of end counts; both change together
 * under one mutex, so an index means the same record in each. Adding, claiming and updating edit
 * them under the lock, then call the listeners after releasing it, with copies taken inside. Ids
 * rise without gaps, which lets an update find its record by subtraction. Readers get copies,
 * newest first, or as JSON text.
 */
#include "cups/job_history.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <ranges>

#include "base/json_strict.hpp"
#include "base/time_text.hpp"

namespace cups {

using base::format_time;

bool is_end_state(std::string_view state) {
  static constexpr std::array kEnds = {std::string_view("completed"), std::string_view("canceled"),
                                       std::string_view("aborted"), std::string_view("failed"),
                                       std::string_view("unknown")};
  return std::ranges::find(kEnds, state) != kEnds.end();
}

// At least 1: with a capacity of 0, add_locked would pop from an empty deque.
JobHistory::JobHistory(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void JobHistory::set_on_end(std::function<void(const JobRecord&)> on_end) {
  std::lock_guard lock(mutex_);
  on_end_ = std::move(on_end);
}

std::uint64_t JobHistory::add(JobRecord record) {
  std::uint64_t id;
  std::optional<JobRecord> ended;
  std::function<void(const JobRecord&)> tell;
  {
    std::lock_guard lock(mutex_);
    id = add_locked(std::move(record));
    // True when the record arrived already ended. The record and the callback are copied here
    // because, once the lock is released, another thread may drop the one or replace the other.
    if (on_end_ && ends_.back() != 0) {
      ended = records_.back();
      tell = on_end_;
    }
  }
  tell_changed();
  if (tell) tell(*ended);
  return id;
}

std::uint64_t JobHistory::add_locked(JobRecord record) {
  if (record.queued_at == TimePoint{}) record.queued_at = std::chrono::system_clock::now();
  record.id = next_id_++;
  if (records_.size() == capacity_) {
    records_.pop_front();
    ends_.pop_front();
  }
  // Reads the state before the next line moves the record away. 0 marks a record that has not
  // ended.
  ends_.push_back(is_end_state(record.state) ? ++end_count_ : 0);
  records_.push_back(std::move(record));
  return records_.back().id;
}

JobHistory::Claim JobHistory::claim(JobRecord record) {
  Claim claim;
  {
    std::lock_guard lock(mutex_);
    // Search and add share one lock, so two requests with the same client_ref can't both come out
    // fresh. The first half of the test matters: two empty optionals compare equal.
    for (const auto& kept : std::views::reverse(records_)) {
      if (kept.client_ref && kept.client_ref == record.client_ref)
        return Claim{.id = kept.id, .fresh = false, .answer = kept.answer};
    }
    claim = Claim{.id = add_locked(std::move(record)), .fresh = true};
  }
  tell_changed();
  return claim;
}

void JobHistory::restore(std::vector<JobRecord> records) {
  std::lock_guard lock(mutex_);
  records_.clear();
  ends_.clear();
  if (records.size() > capacity_)
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(capacity_));
  // Those that ended count as ended in the order they did.
  std::vector<std::size_t> ended;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (is_end_state(records[i].state)) ended.push_back(i);
  }
  // Example: ended at 10:05, still open, ended at 10:02 gives end counts 2, 0, 1 when counting
  // starts from 0. Equal times keep their queue order, and a missing ended_at sorts first.
  std::ranges::stable_sort(ended, {}, [&](std::size_t i) { return records[i].ended_at; });
  ends_.assign(records.size(), 0);
  for (std::size_t i : ended) ends_[i] = ++end_count_;
  for (auto& record : records) {
    next_id_ = std::max(next_id_, record.id + 1);
    records_.push_back(std::move(record));
  }
}

void JobHistory::on_change(std::function<void()> listener) { changed_ = std::move(listener); }

std::optional<JobRecord> JobHistory::update(std::uint64_t id,
                                            const std::function<void(JobRecord&)>& change) {
  std::optional<JobRecord> changed;
  std::function<void(const JobRecord&)> tell;
  {
    std::lock_guard lock(mutex_);
    if (records_.empty() || id < records_.front().id || id > records_.back().id)
      return std::nullopt;
    // With ids 41 to 60 kept, id 45 is at index 4.
    const std::size_t at = id - records_.front().id;
    JobRecord& record = records_[at];
    const std::string before = record.state;
    change(record);
    // Puts the id back in case the change touched it: the lookup above depends on consecutive ids.
    record.id = id;
    // Only a change of state counts, so a new message on an ended record tells nobody again; going
    // from "unknown" to "completed" does count as a new end.
    if (record.state != before && is_end_state(record.state)) {
      ends_[at] = ++end_count_;
      tell = on_end_;
    }
    changed = record;
  }
  tell_changed();
  if (tell) tell(*changed);
  return changed;
}

std::vector<JobRecord> JobHistory::list(std::optional<std::string_view> client_ref) const {
  std::lock_guard lock(mutex_);
  std::vector<JobRecord> jobs;
  jobs.reserve(records_.size());
  for (const auto& record : std::views::reverse(records_)) {
    if (!client_ref || record.client_ref == *client_ref) jobs.push_back(record);
  }
  return jobs;
}

std::optional<JobRecord> JobHistory::last_ended() const {
  std::lock_guard lock(mutex_);
  // End counts only grow, so the largest belongs to the latest end, even if the clock was set
  // back.
  const auto latest = std::ranges::max_element(ends_);
  if (latest == ends_.end() || *latest == 0) return std::nullopt;
  return records_[static_cast<std::size_t>(latest - ends_.begin())];
}

ordered_json job_fields(const JobRecord& job, const std::function<ordered_json(TimePoint)>& time) {
  auto or_null = [](const auto& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  auto time_or_null = [&](const std::optional<TimePoint>& at) {
    return at ? time(*at) : ordered_json(nullptr);
  };
  // The record's answer is not among these fields; a caller that needs it has to add it.
  return {{"id", job.id},
          {"source", job.source},
          {"cloud_job_id", or_null(job.cloud_job_id)},
          {"profile", job.profile},
          {"printer", job.printer},
          {"format", job.format},
          {"size", or_null(job.size)},
          {"client_ref", or_null(job.client_ref)},
          {"queued_at", time(job.queued_at)},
          {"sent_at", time_or_null(job.sent_at)},
          {"ended_at", time_or_null(job.ended_at)},
          {"cups_job_id", or_null(job.cups_job_id)},
          {"state", job.state},
          {"reason", job.reason},
          {"message", job.message}};
}

std::string jobs_to_json(const std::vector<JobRecord>& jobs) {
  ordered_json list = ordered_json::array();
  for (const auto& job : jobs)
    list.push_back(job_fields(job, [](TimePoint at) { return ordered_json(format_time(at)); }));
  ordered_json body = {{"jobs", std::move(list)}};
  return dump_compact(body);
}

}  // namespace cups
