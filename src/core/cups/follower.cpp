#include "cups/follower.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "cups/connection.hpp"
#include "cups/job_status.hpp"
#include "cups/printer_status.hpp"
#include "logging.hpp"

namespace cups {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Ends seen in events for jobs not followed yet: lp returns only after CUPS created the job, so
// a quick job may end before the worker hands it over. Bounded; the oldest ids go first.
constexpr std::size_t kRecentEnds = 256;

constexpr auto kCancelLimit = 500ms;

const char* const kNoLongerKnown = "CUPS no longer knows this job";

// A failure of the connection or the server, worth another try later; CUPS's refusals of the
// request itself (client errors, an operation it lacks) are answers.
bool is_transport_failure(const Connection& cups) {
  const ipp_status_t status = cups.status();
  const bool refused =
      (status >= IPP_STATUS_ERROR_BAD_REQUEST && status < IPP_STATUS_ERROR_INTERNAL) ||
      status == IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED ||
      status >= IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED;
  return !refused;
}

// Everything the thread knows between two looks at CUPS; touched by the thread only.
class Watch {
 public:
  Watch(JobHistory& history, const FollowerOptions& options, std::stop_token stop)
      : history_(history), options_(options), stop_(std::move(stop)), log_(logging::get("cups")) {}

  bool idle() const { return followed_.empty(); }

  // Subscribes before the first job, so that even a job that ends at once is told by an event.
  // Quiet: a scheduler that isn't there yet is asked again with the first job.
  void prepare() {
    auto opened = Connection::open(options_.request_limit, stop_);
    if (!opened) return;
    cups_.emplace(std::move(*opened));
    if (options_.subscribe) subscribe();
    rest();
  }

  // Nothing followed: the connection goes (the scheduler drops idle ones itself after a while).
  void rest() { cups_.reset(); }

  // When the subscription is next due for renewal while nothing is followed, if there is one.
  std::optional<Clock::time_point> renewal() const {
    if (subscription_ == 0) return std::nullopt;
    return renewed_ + options_.lease / 2;
  }

  void keep_alive() {
    if (subscription_ != 0 && connect()) renew_if_due();
    rest();
  }

  void add(JobRecord record) {
    const int id = record.cups_job_id.value_or(0);
    if (id <= 0) return;
    followed_.insert_or_assign(id, std::move(record));
    fresh_.push_back(id);
  }

  // One look: events (or direct questions), each state written to the history.
  void look() {
    if (!connect()) return;
    if (options_.subscribe && !refused_ && subscription_ == 0) subscribe();
    if (!cups_) return;
    if (subscription_ != 0) {
      renew_if_due();
      if (subscription_ != 0) pull();
      if (!cups_) return;
    }
    ask();
  }

  // Gives the subscription back; best effort, bounded, the stop no longer applies.
  void finish() {
    cups_.reset();
    if (subscription_ == 0) return;
    if (auto cups = Connection::open(kCancelLimit)) {
      (void)cancel_subscription(*cups, subscription_, kCancelLimit);
    }
    subscription_ = 0;
  }

 private:
  bool connect() {
    if (cups_) return true;
    auto opened = Connection::open(options_.request_limit, stop_);
    if (!opened) {
      if (!outage_) log_.warn("Can't follow print jobs for now: {}", opened.error().message);
      outage_ = true;
      return false;
    }
    if (outage_) log_.info("Following print jobs again");
    outage_ = false;
    cups_.emplace(std::move(*opened));
    // Whatever happened while we were away is read from the jobs themselves.
    resync_ = true;
    return true;
  }

  void lost(const Error& error) {
    cups_.reset();
    if (stop_.stop_requested()) return;
    if (!outage_) log_.warn("Lost the CUPS scheduler while following jobs: {}", error.message);
    outage_ = true;
  }

  void subscribe() {
    auto created = create_subscription(*cups_, options_.lease, options_.request_limit);
    if (created) {
      subscription_ = *created;
      sequence_ = 1;
      renewed_ = Clock::now();
      resync_ = true;
    } else if (is_transport_failure(*cups_)) {
      lost(created.error());
    } else {
      refused_ = true;
      log_.info("CUPS takes no subscription ({}); asking about each job instead",
                created.error().message);
    }
  }

  void renew_if_due() {
    if (Clock::now() - renewed_ < options_.lease / 2) return;
    auto renewed =
        renew_subscription(*cups_, subscription_, options_.lease, options_.request_limit);
    if (renewed) {
      renewed_ = Clock::now();
    } else if (is_transport_failure(*cups_)) {
      lost(renewed.error());
    } else {
      subscription_ = 0;  // lapsed: a new one on the next look
      resync_ = true;
    }
  }

  void pull() {
    auto got = notifications(*cups_, subscription_, sequence_, options_.request_limit);
    if (!got) {
      if (is_transport_failure(*cups_)) return lost(got.error());
      subscription_ = 0;  // gone (lease over, scheduler reset): a new one on the next look
      resync_ = true;
      return;
    }
    // CUPS keeps a limited number of events: a gap means some were dropped.
    if (got->first_sequence > sequence_) resync_ = true;
    if (got->last_sequence >= sequence_) sequence_ = got->last_sequence + 1;
    for (auto& event : got->events) on_event(event);
  }

  void on_event(JobEvent& event) {
    const bool ended = is_end_state(event.status.state);
    auto it = followed_.find(event.job_id);
    if (it == followed_.end()) {
      if (ended) {
        recent_ends_.insert_or_assign(event.job_id, std::move(event.status));
        if (recent_ends_.size() > kRecentEnds) recent_ends_.erase(recent_ends_.begin());
      }
      return;
    }
    if (!ended) {
      // A fresh job is asked about right after this pull, which is newer than its events.
      if (std::ranges::find(fresh_, event.job_id) != fresh_.end()) return;
      event.status.message.clear();  // "Job created.", "Job #7 started.": nothing a person needs
      return record(it, event.status);
    }
    record(it, own_words(event.job_id, std::move(event.status)));
  }

  // An end event's words are CUPS's generic summary: the job itself holds the backend's own
  // message while CUPS still keeps it.
  JobStatus own_words(int job_id, JobStatus told) {
    if (!cups_) return told;
    auto asked = job_status(*cups_, job_id, options_.request_limit);
    if (!asked && is_transport_failure(*cups_)) lost(asked.error());
    if (asked && *asked && is_end_state((*asked)->state)) {
      if ((*asked)->message.empty()) (*asked)->message = std::move(told.message);
      return std::move(**asked);
    }
    return told;
  }

  // Asks about the jobs whose state no event tells: fresh and waiting ones, or all of them when
  // polling or after a gap.
  void ask() {
    // Fresh ones always: their oldest events (a "held" at creation) may be read after the fact.
    std::vector<int> ids = fresh_;
    const bool all = subscription_ == 0 || resync_;
    resync_ = false;  // a gap found by the pull below is for the next look
    for (const auto& [id, job] : followed_) {
      if (all || job.state == "pending") ids.push_back(id);
    }
    std::ranges::sort(ids);
    ids.erase(std::ranges::unique(ids).begin(), ids.end());
    printers_.reset();
    std::vector<int> missing;
    for (int id : ids) {
      if (stop_.stop_requested()) return;
      auto it = followed_.find(id);
      if (it == followed_.end()) continue;
      if (auto seen = recent_ends_.find(id); seen != recent_ends_.end()) {
        JobStatus told = std::move(seen->second);
        recent_ends_.erase(seen);
        record(it, own_words(id, std::move(told)));
        if (!cups_) return;
        continue;
      }
      auto asked = job_status(*cups_, id, options_.request_limit);
      if (!asked && is_transport_failure(*cups_)) return lost(asked.error());
      if (!asked) {
        // A job CUPS won't tell us about (not ours to see, say) can't be followed either.
        record(it, JobStatus{"unknown", "", asked.error().message});
      } else if (!*asked) {
        missing.push_back(id);
      } else {
        record(it, explain(std::move(**asked), it->second.printer));
        if (!cups_) return;
      }
    }
    // A job that ended and was forgotten since the last pull left its end among the events.
    if (subscription_ != 0 && !missing.empty()) {
      pull();
      if (!cups_) return;
    }
    for (int id : missing) {
      if (auto it = followed_.find(id); it != followed_.end()) {
        record(it, JobStatus{"unknown", "", kNoLongerKnown});
      }
    }
    fresh_.clear();
  }

  // CUPS says nothing on a job waiting in a stopped queue: the queue's state says why it waits.
  JobStatus explain(JobStatus status, const std::string& printer) {
    if (status.state != "pending") return status;
    if (!printers_) {
      auto listed = printer_statuses(*cups_, options_.request_limit);
      if (!listed) {
        if (is_transport_failure(*cups_)) lost(listed.error());
        return status;
      }
      printers_ = std::move(*listed);
    }
    for (const auto& queue : *printers_) {
      if (queue.name != printer || queue.state != "stopped") continue;
      status.reason =
          status.reason.empty() ? "printer-stopped" : status.reason + ",printer-stopped";
      if (status.message.empty()) status.message = queue.state_message;
    }
    return status;
  }

  void record(std::map<int, JobRecord>::iterator it, const JobStatus& status) {
    JobRecord& job = it->second;
    const bool ended = is_end_state(status.state);
    if (job.state == status.state && job.reason == status.reason && job.message == status.message &&
        !ended) {
      return;
    }
    job.state = status.state;
    job.reason = status.reason;
    job.message = status.message;
    if (ended) job.ended_at = std::chrono::system_clock::now();
    // The follower owns the record from here on; a record the history has dropped is still
    // followed, so its end is still told.
    history_.update(job.id, [&](JobRecord& kept) { kept = job; });
    if (!ended) return;
    JobRecord done = std::move(job);
    followed_.erase(it);
    if (options_.on_end) options_.on_end(done);
  }

  JobHistory& history_;
  const FollowerOptions& options_;
  std::stop_token stop_;
  spdlog::logger& log_;

  std::optional<Connection> cups_;
  bool outage_ = false;
  int subscription_ = 0;
  bool refused_ = false;
  int sequence_ = 1;
  Clock::time_point renewed_{};
  bool resync_ = false;
  std::map<int, JobRecord> followed_;  // by CUPS job id
  std::vector<int> fresh_;             // followed since the last look
  std::map<int, JobStatus> recent_ends_;
  std::optional<std::vector<PrinterStatus>> printers_;  // read once per look, when needed
};

}  // namespace

JobFollower::JobFollower(std::shared_ptr<JobHistory> history, FollowerOptions options)
    : history_(std::move(history)), options_(std::move(options)) {}

JobFollower::~JobFollower() { stop(); }

void JobFollower::start() {
  if (thread_.joinable() || stopping_.stop_requested()) return;
  thread_ = std::thread([this] { run(); });
}

void JobFollower::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_.request_stop();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void JobFollower::follow(JobRecord record) {
  bool was_idle;
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(record));
    was_idle = idle_;
  }
  if (was_idle) wake_.notify_all();
}

void JobFollower::run() {
  Watch watch(*history_, options_, stopping_.get_token());
  watch.prepare();
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = watch.idle() && inbox_.empty();
    auto stopped = [&] { return stopping_.stop_requested(); };
    auto woken = [&] { return stopped() || !inbox_.empty(); };
    if (!idle_) {
      wake_.wait_for(lock, options_.interval, stopped);
    } else if (auto renewal = watch.renewal()) {
      wake_.wait_until(lock, *renewal, woken);
    } else {
      wake_.wait(lock, woken);
    }
    if (stopped()) break;
    std::vector<JobRecord> arrived = std::move(inbox_);
    inbox_.clear();
    idle_ = false;
    lock.unlock();
    for (auto& record : arrived) watch.add(std::move(record));
    if (watch.idle()) {
      watch.keep_alive();
    } else {
      watch.look();
      if (watch.idle()) watch.rest();
    }
    lock.lock();
  }
  lock.unlock();
  watch.finish();
}

}  // namespace cups
