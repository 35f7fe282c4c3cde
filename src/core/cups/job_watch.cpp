#include "cups/job_watch.hpp"

#include <algorithm>

#include "logging.hpp"

namespace cups {

namespace {

using namespace std::chrono_literals;

// Ends seen in events for jobs not followed yet: lp returns only after CUPS created the job, so
// a quick job may end before the worker hands it over. Bounded; the oldest ids go first.
constexpr std::size_t kRecentEnds = 256;

constexpr auto kCancelLimit = 500ms;

const char* const kNoLongerKnown = "CUPS no longer knows this job";

// A failure of the connection or the server, worth another try later; CUPS's refusals of the
// request itself (client errors, an operation it lacks) are answers.
bool is_transport_failure(ipp_status_t status) {
  const bool refused =
      (status >= IPP_STATUS_ERROR_BAD_REQUEST && status < IPP_STATUS_ERROR_INTERNAL) ||
      status == IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED ||
      status >= IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED;
  return !refused;
}

}  // namespace

JobWatch::JobWatch(JobHistory& history, const FollowerOptions& options, FollowerIpp& cups,
                   FollowerClock clock, std::stop_token stop)
    : history_(history),
      options_(options),
      ipp_(cups),
      clock_(std::move(clock)),
      stop_(std::move(stop)),
      log_(logging::get("cups")) {}

void JobWatch::prepare() {
  if (!ipp_.open(options_.request_limit, stop_)) return;
  connected_ = true;
  if (options_.subscribe) subscribe();
  rest();
}

void JobWatch::rest() {
  ipp_.close();
  connected_ = false;
}

std::optional<std::chrono::steady_clock::time_point> JobWatch::renewal() const {
  if (subscription_ == 0) return std::nullopt;
  return renewed_ + options_.lease / 2;
}

void JobWatch::keep_alive() {
  if (subscription_ != 0 && connect()) renew_if_due();
  rest();
}

void JobWatch::add(JobRecord record) {
  const int id = record.cups_job_id.value_or(0);
  if (id <= 0) return;
  followed_.insert_or_assign(id, std::move(record));
  fresh_.push_back(id);
}

void JobWatch::look() {
  if (!connect()) return;
  if (options_.subscribe && !refused_ && subscription_ == 0) subscribe();
  if (!connected_) return;
  if (subscription_ != 0) {
    renew_if_due();
    if (subscription_ != 0) pull();
    if (!connected_) return;
  }
  ask();
}

void JobWatch::finish() {
  rest();
  if (subscription_ == 0) return;
  if (ipp_.open(kCancelLimit, {})) {
    (void)ipp_.cancel_subscription(subscription_, kCancelLimit);
    ipp_.close();
  }
  subscription_ = 0;
}

bool JobWatch::connect() {
  if (connected_) return true;
  auto opened = ipp_.open(options_.request_limit, stop_);
  if (!opened) {
    if (!outage_) log_.warn("Can't follow print jobs for now: {}", opened.error().message);
    outage_ = true;
    return false;
  }
  if (outage_) log_.info("Following print jobs again");
  outage_ = false;
  connected_ = true;
  // Whatever happened while we were away is read from the jobs themselves.
  resync_ = true;
  return true;
}

void JobWatch::lost(const Error& error) {
  rest();
  if (stop_.stop_requested()) return;
  if (!outage_) log_.warn("Lost the CUPS scheduler while following jobs: {}", error.message);
  outage_ = true;
}

void JobWatch::subscribe() {
  auto created = ipp_.create_subscription(options_.lease, options_.request_limit);
  if (created) {
    subscription_ = *created;
    sequence_ = 1;
    renewed_ = clock_();
    resync_ = true;
  } else if (is_transport_failure(ipp_.status())) {
    lost(created.error());
  } else {
    refused_ = true;
    log_.info("CUPS takes no subscription ({}); asking about each job instead",
              created.error().message);
  }
}

void JobWatch::renew_if_due() {
  if (clock_() - renewed_ < options_.lease / 2) return;
  auto renewed = ipp_.renew_subscription(subscription_, options_.lease, options_.request_limit);
  if (renewed) {
    renewed_ = clock_();
  } else if (is_transport_failure(ipp_.status())) {
    lost(renewed.error());
  } else {
    subscription_ = 0;  // lapsed: a new one on the next look
    resync_ = true;
  }
}

void JobWatch::pull() {
  auto got = ipp_.notifications(subscription_, sequence_, options_.request_limit);
  if (!got) {
    if (is_transport_failure(ipp_.status())) return lost(got.error());
    subscription_ = 0;  // gone (lease over, scheduler reset): a new one on the next look
    resync_ = true;
    return;
  }
  // CUPS keeps a limited number of events: a gap means some were dropped.
  if (got->first_sequence > sequence_) resync_ = true;
  if (got->last_sequence >= sequence_) sequence_ = got->last_sequence + 1;
  for (auto& event : got->events) on_event(event);
}

void JobWatch::on_event(JobEvent& event) {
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
JobStatus JobWatch::own_words(int job_id, JobStatus told) {
  if (!connected_) return told;
  auto asked = ipp_.job_status(job_id, options_.request_limit);
  if (!asked && is_transport_failure(ipp_.status())) lost(asked.error());
  if (asked && *asked && is_end_state((*asked)->state)) {
    if ((*asked)->message.empty()) (*asked)->message = std::move(told.message);
    return std::move(**asked);
  }
  return told;
}

// Asks about the jobs whose state no event tells: fresh and waiting ones, or all of them when
// polling or after a gap.
void JobWatch::ask() {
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
      if (!connected_) return;
      continue;
    }
    auto asked = ipp_.job_status(id, options_.request_limit);
    if (!asked && is_transport_failure(ipp_.status())) return lost(asked.error());
    if (!asked) {
      // A job CUPS won't tell us about (not ours to see, say) can't be followed either.
      record(it, JobStatus{"unknown", "", asked.error().message});
    } else if (!*asked) {
      missing.push_back(id);
    } else {
      record(it, explain(std::move(**asked), it->second.printer));
      if (!connected_) return;
    }
  }
  // A job that ended and was forgotten since the last pull left its end among the events.
  if (subscription_ != 0 && !missing.empty()) {
    pull();
    if (!connected_) return;
  }
  for (int id : missing) {
    if (auto it = followed_.find(id); it != followed_.end()) {
      record(it, JobStatus{"unknown", "", kNoLongerKnown});
    }
  }
  fresh_.clear();
}

// CUPS says nothing on a job waiting in a stopped queue: the queue's state says why it waits.
JobStatus JobWatch::explain(JobStatus status, const std::string& printer) {
  if (status.state != "pending") return status;
  if (!printers_) {
    auto listed = ipp_.printer_statuses(options_.request_limit);
    if (!listed) {
      if (is_transport_failure(ipp_.status())) lost(listed.error());
      return status;
    }
    printers_ = std::move(*listed);
  }
  for (const auto& queue : *printers_) {
    if (queue.name != printer || queue.state != "stopped") continue;
    status.reason = status.reason.empty() ? "printer-stopped" : status.reason + ",printer-stopped";
    if (status.message.empty()) status.message = queue.state_message;
  }
  return status;
}

void JobWatch::record(std::map<int, JobRecord>::iterator it, const JobStatus& status) {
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
  history_.update(job.id, [&](JobRecord& kept) {
    // Only what CUPS tells: the rest of the record (the answer to its request) stays as kept.
    kept.state = job.state;
    kept.reason = job.reason;
    kept.message = job.message;
    kept.ended_at = job.ended_at;
  });
  if (!ended) return;
  JobRecord done = std::move(job);
  followed_.erase(it);
  if (options_.on_end) options_.on_end(done);
}

}  // namespace cups
