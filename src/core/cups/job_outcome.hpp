// How a job left the agent's worker, written to its record: lp accepted it (and named the CUPS
// job, which is then to be followed), or it never reached CUPS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cups/job_history.hpp"

namespace cups {

struct LpAccepted {
  std::string lp_output;  // lp's standard output: "request id is <printer>-<n> (1 file(s))"
  std::uint64_t size = 0;
};

// Accepted with a job id: "sent", the record as changed is returned for the follower. Accepted
// without one: "unknown" at once. Failed: "failed" with the error's text. Nothing is returned
// when the job is not to be followed (or its record is gone).
std::optional<JobRecord> record_outcome(JobHistory& history, std::uint64_t id,
                                        const Result<LpAccepted>& outcome);

// "failed" now, with the message.
void record_failure(JobHistory& history, std::uint64_t id, std::string message);

}  // namespace cups
