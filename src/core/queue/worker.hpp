// The queue worker: takes jobs in arrival order and prints them strictly one at a time on its
// own thread, then logs the outcome and reports cloud jobs through the callback it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "printer/printer.hpp"
#include "queue/job_queue.hpp"
#include "shell.hpp"

namespace queue {

// What lp made of a job: its standard output (it names the CUPS job) and the document's size.
struct Printed {
  std::string lp_output;
  std::uint64_t size = 0;
};

using ProcessJob = std::function<Result<Printed>(PrintJob, Shell&)>;
// Tells the cloud what became of one of its jobs; called before the next job is taken.
using ReportOutcome = std::function<void(const std::string& pair_token, const std::string& job_id,
                                         const Result<void>& outcome)>;
// Tells the job history how a job with a record left the worker; called before the next job
// is taken, and never waits for the printer.
using RecordOutcome = std::function<void(std::uint64_t record, const Result<Printed>& outcome)>;

struct WorkerOptions {
  // Where cloud jobs' outcomes go; none are reported without it.
  ReportOutcome report{};
  // Where jobs with a record are told of; none are without it.
  RecordOutcome record{};
  // The blocking step of one job; process_job with `cups` unless a test swaps it.
  ProcessJob process{};
  // lp's deadline and the agent's stop: a stop ends a hung lp instead of waiting it out.
  printer::Limits cups{};
};

// The worker loop on the calling thread; returns when every sending end is gone and the queue
// is drained, or once stop is requested: the job in hand is finished (an lp that does not end
// soon is ended) and reported first, and the jobs still queued are dropped and counted in one
// WARN line. A cloud job that failed once the stop was requested is not reported: the cloud
// lists it again at the next start.
void run_worker(JobReceiver jobs, Shell& app, WorkerOptions options = {},
                std::stop_token stop = {});

// Decodes the document (unless it arrived as bytes) and prints it: PDF jobs through a staged
// "print_<uuid>.pdf" in the cache directory (removed after lp), everything else raw. Blocking.
Result<Printed> process_job(PrintJob job, Shell& app, const printer::Limits& cups = {});

}  // namespace queue
