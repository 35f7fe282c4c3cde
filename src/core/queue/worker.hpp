// The queue worker: takes jobs in arrival order and prints them strictly one at a time on its
// own thread, then logs the outcome and reports cloud jobs through the callback it is given.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "queue/job_queue.hpp"
#include "shell.hpp"

namespace queue {

using ProcessJob = std::function<Result<void>(PrintJob, AppHandle)>;
// Tells the cloud what became of one of its jobs; called before the next job is taken.
using ReportOutcome = std::function<void(const std::string& pair_token, const std::string& job_id,
                                         const Result<void>& outcome)>;

struct WorkerOptions {
  // Where cloud jobs' outcomes go; none are reported without it.
  ReportOutcome report{};
  // The blocking step of one job; process_job unless a test swaps it.
  ProcessJob process{};
};

// The worker loop on the calling thread; returns when every sending end is gone and the queue
// is drained, or once stop is requested: the job in hand is finished and reported first, and
// the jobs still queued are dropped and counted in one WARN line.
void run_worker(JobReceiver jobs, AppHandle app, WorkerOptions options = {},
                std::stop_token stop = {});

// Decodes the document and prints it: PDF jobs through a staged "print_<uuid>.pdf" in the cache
// directory (removed after lp), everything else raw. Blocking.
Result<void> process_job(PrintJob job, AppHandle app);

}  // namespace queue
