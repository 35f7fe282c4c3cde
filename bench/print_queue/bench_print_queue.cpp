// Sends the same document N times through the real job queue and worker (Base64 as producers
// send it, decoded, staged, lp, staged file removed) and exits once the last job is done. As in
// the agent, each job is recorded in the job history and followed in CUPS by the follower.
// Prints the seconds from the first send to the last job's end: the agent is already running
// when jobs arrive, so its own start (loading libcurl and the rest) is not part of a job.
//   bench_print_queue <printer> <format> <file> <jobs> <cache dir>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "cups/follower.hpp"
#include "cups/job_outcome.hpp"
#include "headless/headless_shell.hpp"
#include "queue/base64.hpp"
#include "queue/worker.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <printer> <format> <file> <jobs> <cache dir>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  const std::string document{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string data = queue::base64_encode(document);
  const int count = std::stoi(argv[4]);
  HeadlessShell shell(platform::AppDirs{argv[5], argv[5], argv[5], argv[5], argv[5]});

  auto history = std::make_shared<cups::JobHistory>();
  cups::JobFollower follower(history);
  follower.start();
  queue::WorkerOptions options;
  options.record = [&](std::uint64_t record, const Result<queue::Printed>& printed) {
    Result<cups::LpAccepted> outcome =
        printed ? Result<cups::LpAccepted>(cups::LpAccepted{printed->lp_output, printed->size})
                : std::unexpected(printed.error());
    if (auto sent = cups::record_outcome(*history, record, outcome))
      follower.follow(std::move(*sent));
  };

  auto [jobs, receiver] = queue::make_job_queue();
  std::thread worker([rx = std::move(receiver), &shell, options]() mutable {
    queue::run_worker(std::move(rx), shell, options);
  });
  std::promise<void> last_done;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    queue::PrintJob job{argv[1], argv[2], data, std::nullopt, std::nullopt, nullptr};
    cups::JobRecord record;
    record.source = "local";
    record.printer = argv[1];
    record.format = argv[2];
    job.record = history->add(std::move(record));
    if (i == count - 1) {
      // The worker lets go of a job's marker once the job is done.
      job.in_flight =
          std::shared_ptr<void>(nullptr, [&last_done](void*) { last_done.set_value(); });
    }
    if (!jobs.send(std::move(job))) return 1;
  }
  // Waited for without polling: a thread waking every few hundred microseconds takes a core's
  // share from lp and cupsd on a small machine.
  last_done.get_future().wait();
  std::printf("%.6f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  {
    auto closed = std::move(jobs);
  }  // the worker ends with the queue
  worker.join();
  follower.stop();
  return 0;
}
