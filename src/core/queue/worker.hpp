// The queue worker: takes jobs in arrival order and prints them strictly one at a time, each
// job's blocking work on the runtime's pool, then logs the outcome and reports cloud jobs
// through the callback it is given.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "queue/job_queue.hpp"
#include "shell.hpp"

namespace queue {

using namespace std::chrono_literals;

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

// Creates the queue, starts the worker on a thread of its own and the cleaner, and returns the
// sending end. The worker ends once every sending end is gone and the queue is drained.
JobSender start_queue_worker(AppHandle app);
JobSender start_queue_worker(AppHandle app, WorkerOptions options);

// The worker loop on the calling thread; returns when the queue is closed and empty.
void run_worker(JobReceiver jobs, AppHandle app, WorkerOptions options = {});

// Decodes the document and prints it: PDF jobs through a staged "print_<uuid>.pdf" in the cache
// directory (removed after lp), everything else raw. Blocking.
Result<void> process_job(PrintJob job, AppHandle app);

}  // namespace queue
