/*
 * Turns ended jobs and printer status into desktop notifications. Callers' events pass under one
 * mutex into the incident rules, and apply hands the changes those return to the shell before the
 * lock is released. A completed job only updates the rules and shows nothing.
 */
#include "notify/notifier.hpp"

#include "logging.hpp"

namespace notify {

Notifier::Notifier(Shell& app, std::function<std::string()> lang, std::function<void()> changed,
                   Clock clock)
    : app_(app),
      lang_(std::move(lang)),
      changed_(std::move(changed)),
      incidents_(std::move(clock)) {}

void Notifier::job_ended(const cups::JobRecord& record) {
  // Other sources are ignored altogether: their failures are not told, and their successes do not
  // end a printer's run of failures.
  if (record.source != "local" && record.source != "cloud") return;
  if (record.state == "completed") {
    std::lock_guard lock(mutex_);
    incidents_.job_printed(record.printer);
    return;
  }
  if (record.state != "failed" && record.state != "aborted" && record.state != "canceled") return;
  // The lock is not held here, because job_failed takes this non-recursive mutex itself.
  job_failed({.printer = record.printer,
              .state = record.state,
              .why = record.message.empty() ? record.reason : record.message});
}

void Notifier::job_failed(const JobFailure& failure) {
  std::lock_guard lock(mutex_);
  apply(incidents_.job_failed(failure, lang_()));
}

void Notifier::printer_status(const std::string& printer,
                              const std::optional<PrinterFault>& fault) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    const auto changes = fault ? incidents_.printer_fault(printer, *fault, lang_())
                               : incidents_.printer_ready(printer);
    changed = !changes.empty();
    apply(changes);
  }
  // Called after the lock is released, so the callback may call faults(), which takes the same
  // mutex.
  if (changed && changed_) changed_();
}

std::vector<Notifier::FaultLine> Notifier::faults(std::string_view lang) const {
  std::lock_guard lock(mutex_);
  std::vector<FaultLine> lines;
  for (const auto& [printer, fault] : incidents_.faults())
    lines.push_back({printer, fault_words(fault, lang)});
  return lines;
}

// Under the lock, so that the shell hears the changes in the order they were decided.
void Notifier::apply(const std::vector<NoticeChange>& changes) {
  for (const auto& change : changes) {
    if (change.kind == NoticeChange::Kind::close) {
      app_.close_notice(change.notice.id);
    } else {
      // The click handler refers to the shell, not to this Notifier, so it depends only on the
      // shell still existing.
      app_.show_notice(change.notice, [&app = app_] { (void)app.show_settings(); });
    }
  }
}

void log_notice(const Notice& notice) {
  std::string body = notice.body;
  // Keeps a body of several lines on one line of the log.
  for (auto& c : body) c = c == '\n' ? ' ' : c;
  logging::get("notify").info("Notification: {}: {}", notice.title, body);
}

}  // namespace notify
