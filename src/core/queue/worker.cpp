#include "queue/worker.hpp"

#include <unistd.h>

#include <exception>
#include <system_error>

#include "base/private_file.hpp"
#include "logging.hpp"
#include "printer/printer.hpp"
#include "queue/base64.hpp"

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

// The job's work; a fault that escapes it becomes an error, as if the work had failed.
Result<Printed> run_guarded(const ProcessJob& process, PrintJob job, Shell& app) {
  try {
    return process(std::move(job), app);
  } catch (const std::exception& fault) {
    return fail(std::string("Join error: ") + fault.what());
  } catch (...) {
    return fail("Join error: unknown fault");
  }
}

}  // namespace

Result<Printed> process_job(PrintJob job, Shell& app, const printer::Limits& cups) {
  auto printed = [](Result<std::string> lp_output, std::uint64_t size) -> Result<Printed> {
    if (!lp_output) return std::unexpected(lp_output.error());
    return Printed{std::move(*lp_output), size};
  };
  if (job.staged) {
    // Already on disk: lp reads it from there, and the file goes with the job. Named as a local
    // job's copy would be, since lp shows the file's name as the job's title.
    const bool pdf = is_pdf(job.format);
    if (auto renamed =
            pdf ? job.staged->rename("print_", ".pdf") : job.staged->rename("raw_print_", ".tmp");
        !renamed)
      return std::unexpected(renamed.error());
    const auto& file = job.staged->path();
    return printed(pdf ? printer::print_pdf(job.printer_name, file, cups, job.lp_options)
                       : printer::print_raw_file(job.printer_name, file, cups),
                   job.staged->size());
  }
  std::string bytes;
  if (job.decoded) {
    bytes = std::move(job.data);
  } else {
    auto decoded = base64_decode(job.data);
    if (!decoded) return std::unexpected(decoded.error());
    // Free the Base64 text now: only the decoded document is needed from here on.
    std::string().swap(job.data);
    bytes = std::move(*decoded);
  }
  const std::uint64_t size = bytes.size();
  if (!is_pdf(job.format)) return printed(printer::print_raw(job.printer_name, bytes, cups), size);

  auto dir = app.cache_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(os_error(ec.value()));

  const std::filesystem::path staged = *dir / ("print_" + new_uuid() + ".pdf");
  // Owner-only: the document holds customers' addresses. A partial file is left for the cleaner.
  if (auto written = write_private_file(staged, bytes); !written)
    return std::unexpected(written.error());
  auto lp_output = printer::print_pdf(job.printer_name, staged, cups, job.lp_options);
  ::unlink(staged.c_str());
  return printed(std::move(lp_output), size);
}

void run_worker(JobReceiver jobs, Shell& app, WorkerOptions options, std::stop_token stop) {
  if (!options.process) {
    options.process = [cups = options.cups](PrintJob job, Shell& handle) {
      return process_job(std::move(job), handle, cups);
    };
  }
  auto& log = logging::get("queue");
  while (auto job = jobs.receive(stop)) {
    const std::optional<std::string> job_id = job->job_id;
    const std::optional<std::string> pair_token = job->pair_token;
    const std::uint64_t record = job->record;
    // Released only after the report, so a producer sees the job as in flight until then.
    std::shared_ptr<void> in_flight = std::move(job->in_flight);

    const Result<Printed> printed = run_guarded(options.process, std::move(*job), app);
    const Result<void> outcome =
        printed ? Result<void>{} : Result<void>(std::unexpected(printed.error()));
    if (record != 0 && options.record) options.record(record, printed);
    if (outcome) {
      log.info("Задача печати выполнена успешно");
    } else {
      log.error("Ошибка при выполнении задачи печати: {}", outcome.error().full());
    }
    // A failure once the stop came (a hung lp ended) is not the job's: unreported, the cloud
    // lists it again at the next start.
    const bool interrupted = !outcome && stop.stop_requested();
    if (job_id && pair_token && options.report && !interrupted)
      options.report(*pair_token, *job_id, outcome);
    in_flight.reset();
    jobs.done();
  }
  // The queue lives in memory only: what a stop leaves in it is said, not silently lost.
  if (const std::size_t dropped = jobs.close(); dropped > 0) {
    log.warn("Агент остановлен, не напечатано задач из очереди: {}", dropped);
  }
}

}  // namespace queue
