#include "cups/job_history.hpp"

#include <algorithm>
#include <array>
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

JobHistory::JobHistory(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::uint64_t JobHistory::add(JobRecord record) {
  if (record.queued_at == TimePoint{}) record.queued_at = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  record.id = next_id_++;
  if (records_.size() == capacity_) {
    records_.pop_front();
    ends_.pop_front();
  }
  ends_.push_back(is_end_state(record.state) ? ++end_count_ : 0);
  records_.push_back(std::move(record));
  return records_.back().id;
}

std::optional<JobRecord> JobHistory::update(std::uint64_t id,
                                            const std::function<void(JobRecord&)>& change) {
  std::lock_guard lock(mutex_);
  if (records_.empty() || id < records_.front().id || id > records_.back().id) return std::nullopt;
  const std::size_t at = id - records_.front().id;
  JobRecord& record = records_[at];
  const std::string before = record.state;
  change(record);
  record.id = id;
  if (record.state != before && is_end_state(record.state)) ends_[at] = ++end_count_;
  return record;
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
  const auto latest = std::ranges::max_element(ends_);
  if (latest == ends_.end() || *latest == 0) return std::nullopt;
  return records_[static_cast<std::size_t>(latest - ends_.begin())];
}

std::string jobs_to_json(const std::vector<JobRecord>& jobs) {
  auto time_or_null = [](const std::optional<TimePoint>& time) {
    return time ? ordered_json(format_time(*time)) : ordered_json(nullptr);
  };
  auto or_null = [](const auto& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  ordered_json list = ordered_json::array();
  for (const auto& job : jobs) {
    list.push_back({{"id", job.id},
                    {"source", job.source},
                    {"cloud_job_id", or_null(job.cloud_job_id)},
                    {"profile", job.profile},
                    {"printer", job.printer},
                    {"format", job.format},
                    {"size", or_null(job.size)},
                    {"client_ref", or_null(job.client_ref)},
                    {"queued_at", format_time(job.queued_at)},
                    {"sent_at", time_or_null(job.sent_at)},
                    {"ended_at", time_or_null(job.ended_at)},
                    {"cups_job_id", or_null(job.cups_job_id)},
                    {"state", job.state},
                    {"reason", job.reason},
                    {"message", job.message}});
  }
  ordered_json body = {{"jobs", std::move(list)}};
  return dump_compact(body);
}

}  // namespace cups
