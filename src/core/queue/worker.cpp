#include "queue/worker.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include "logging.hpp"
#include "printer/printer.hpp"
#include "base/private_file.hpp"
#include "queue/base64.hpp"
#include "queue/cleaner.hpp"
#include "runtime.hpp"

namespace queue {

namespace {

// Full Unicode lower-casing maps no character other than P, D and F to ASCII "p", "d" or "f"
// (the only non-ASCII capitals with ASCII lower cases are the Kelvin sign and dotted I), so an
// ASCII comparison decides "pdf" exactly as full lower-casing would.
bool is_pdf(const std::string& format) {
  if (format.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(format[0]) == 'p' && lower(format[1]) == 'd' && lower(format[2]) == 'f';
}

// process on the blocking pool, awaited; a fault that escapes it becomes an error.
Result<void> run_blocking(const ProcessJob& process, PrintJob job, AppHandle app) {
  // The pool's task owns its share of the promise, so nothing it touches lives on this stack.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto outcome = done->get_future();
  boost::asio::post(runtime().blocking, [process, done, job = std::move(job), app = std::move(app)]() mutable {
    try {
      done->set_value(process(std::move(job), std::move(app)));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    return outcome.get();
  } catch (const std::exception& fault) {
    return fail(std::string("Join error: ") + fault.what());
  } catch (...) {
    return fail("Join error: unknown fault");
  }
}

}  // namespace

Result<void> process_job(PrintJob job, AppHandle app) {
  auto bytes = base64_decode(job.data);
  if (!bytes) return std::unexpected(bytes.error());
  // Free the Base64 text now: only the decoded document is needed from here on.
  std::string().swap(job.data);
  if (!is_pdf(job.format)) return printer::print_raw(job.printer_name, *bytes);

  auto dir = app->cache_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(os_error(ec.value()));

  const std::filesystem::path staged = *dir / ("print_" + new_uuid() + ".pdf");
  // Owner-only: the document holds customers' addresses. A partial file is left for the cleaner.
  if (auto written = write_private_file(staged, *bytes); !written) return written;
  auto printed = printer::print_pdf(job.printer_name, staged);
  ::unlink(staged.c_str());
  return printed;
}

void run_worker(JobReceiver jobs, AppHandle app, WorkerOptions options) {
  if (!options.process) options.process = process_job;
  auto& log = logging::get("queue");
  while (auto job = jobs.receive()) {
    const std::optional<std::string> job_id = job->job_id;
    const std::optional<std::string> pair_token = job->pair_token;
    // Released only after the report, so a producer sees the job as in flight until then.
    std::shared_ptr<void> in_flight = std::move(job->in_flight);

    const Result<void> outcome = run_blocking(options.process, std::move(*job), app);
    if (outcome) {
      log.info("Задача печати выполнена успешно");
    } else {
      log.error("Ошибка при выполнении задачи печати: {}", outcome.error().full());
    }
    if (job_id && pair_token && options.report) options.report(*pair_token, *job_id, outcome);
    in_flight.reset();
  }
}

JobSender start_queue_worker(AppHandle app) { return start_queue_worker(std::move(app), WorkerOptions{}); }

JobSender start_queue_worker(AppHandle app, WorkerOptions options) {
  auto [sender, receiver] = make_job_queue();
  std::thread([jobs = std::move(receiver), app, options = std::move(options)]() mutable {
    run_worker(std::move(jobs), std::move(app), std::move(options));
  }).detach();
  start_cleaner_task(std::move(app));
  return std::move(sender);
}

}  // namespace queue
