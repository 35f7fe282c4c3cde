/*
 * Turns the result of handing a job to lp into one update of its history record, so that state,
 * message and times change together under the history's lock. Only a job with a CUPS id goes back
 * to the caller.
 */
#include "cups/job_outcome.hpp"

#include "cups/request_id.hpp"

namespace cups {

std::optional<JobRecord> record_outcome(JobHistory& history, std::uint64_t id,
                                        const Result<LpAccepted>& outcome) {
  const TimePoint now = std::chrono::system_clock::now();
  bool follow = false;
  auto changed = history.update(id, [&](JobRecord& record) {
    if (!outcome) {
      record.state = "failed";
      record.message = outcome.error().full();
      record.ended_at = now;
      return;
    }
    record.size = outcome->size;
    record.sent_at = now;
    record.cups_job_id = parse_request_id(outcome->lp_output, record.printer);
    if (record.cups_job_id) {
      record.state = "sent";
      follow = true;
    } else {
      record.state = "unknown";
      record.message = "lp named no CUPS job id";
      record.ended_at = now;
    }
  });
  // The flag is set inside the callback, which never runs for a dropped record, so that case ends
  // here too.
  if (!follow) return std::nullopt;
  return changed;
}

void record_failure(JobHistory& history, std::uint64_t id, std::string message) {
  history.update(id, [&](JobRecord& record) {
    record.state = "failed";
    record.message = std::move(message);
    record.ended_at = std::chrono::system_clock::now();
  });
}

}  // namespace cups
