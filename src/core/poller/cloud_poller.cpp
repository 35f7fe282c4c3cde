#include "poller/cloud_poller.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>
#include <set>
#include <utility>

#include "base/json_strict.hpp"
#include "config/profile_options.hpp"
#include "cups/job_outcome.hpp"
#include "logging.hpp"
#include "oms/http_client.hpp"
#include "oms/report_status.hpp"

namespace poller {

using oms::HttpClient;
using oms::report_status;
using oms::status_text;

namespace {

spdlog::logger& log() { return logging::get("poller"); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Ids of the jobs this poller has queued and whose outcome hasn't been reported yet.
struct InFlight {
  std::mutex mutex;
  std::set<std::string> ids;

  bool contains(const std::string& id) {
    std::lock_guard lock(mutex);
    return ids.contains(id);
  }
};

// Travels with the PrintJob; the worker drops it once the outcome is reported, which frees the id.
struct InFlightMarker {
  InFlightMarker(std::shared_ptr<InFlight> owner_, std::string id_)
      : owner(std::move(owner_)), id(std::move(id_)) {
    std::lock_guard lock(owner->mutex);
    owner->ids.insert(id);
  }
  InFlightMarker(const InFlightMarker&) = delete;
  InFlightMarker& operator=(const InFlightMarker&) = delete;
  ~InFlightMarker() {
    std::lock_guard lock(owner->mutex);
    owner->ids.erase(id);
  }
  std::shared_ptr<InFlight> owner;
  std::string id;
};

HttpClient make_client(const PollerOptions& options) {
  auto built = HttpClient::with_timeout(options.request_timeout);
  HttpClient client = built ? std::move(*built) : HttpClient();
  if (!options.ca_file.empty()) client.set_ca_file(options.ca_file);
  return client;
}

class Loop {
 public:
  Loop(config::SharedSettingsPtr settings, queue::JobSender queue, PollerOptions options,
       std::stop_token stop)
      : settings_(std::move(settings)),
        queue_(std::move(queue)),
        options_(std::move(options)),
        stop_(std::move(stop)),
        client_(make_client(options_)) {
    // A stop ends a request in progress at once: the job is neither queued nor reported, and
    // the cloud lists it again at the next start.
    client_.set_stop(stop_);
    if (!options_.link) options_.link = std::make_shared<CloudLink>();
    link_ = options_.link;
    if (!options_.list_printers) options_.list_printers = [] { return printer::list_printers(); };
    // A new pairing or a reset is polled at once, not after the rest of a back-off.
    settings_->on_token_change([link = link_] { link->token_changed(); });
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() { settings_->on_token_change({}); }

  void run() {
    while (!stop_.stop_requested()) {
      // The lock is held only for this copy, never across a request.
      const config::Settings snapshot = settings_->snapshot();
      Next next = Next::wait;
      if (snapshot.pair_token) {
        profile_options_ = snapshot.profile_options;
        next = cycle(*snapshot.pair_token, snapshot.profiles);
      } else {
        errors_ = 0;
        link_->set_not_paired();
      }
      if (next == Next::stop) return;
      if (next == Next::poll) continue;  // a check cut the outdated pause short: it still stands
      outdated_.reset();
      const auto pause = backoff_wait(errors_, options_.base_interval, options_.max_wait);
      if (wait(pause) == Woken::stopped) return;
    }
  }

 private:
  // After a cycle: the usual wait, a poll at once (a check cut the outdated pause), or the end.
  enum class Next { wait, poll, stop };
  using Woken = CloudLink::Woken;

  // The hour after a 426, kept across a check that gets 426 again.
  struct OutdatedPause {
    std::chrono::steady_clock::time_point end;
    std::chrono::system_clock::time_point until;  // the same moment, for the merchant's clock
  };

  // Every wait of the loop; a check or a token change ends it early.
  Woken wait(std::chrono::milliseconds pause) { return link_->wait(pause, stop_, options_.sleep); }

  Next cycle(const std::string& token, const std::map<std::string, std::string>& profiles) {
    link_->polling();
    log().info("Cloud Poller: Checking for new jobs...");
    auto response = client_.get(options_.base_url + "/api/print-agent/poll",
                                {{"Authorization", "Bearer " + token},
                                 {"X-Print-Agent-Version", std::string(build::version)}});
    if (!response) {
      if (stop_.stop_requested()) return Next::stop;
      log().warn("Cloud Poller: Request error: {}", response.error().full());
      count_failure();
      // The log has the client's full words; the merchant reads the cause once.
      link_->set_unreachable(response.error().summary, response.error().why);
      return Next::wait;
    }
    const long status = response->status;
    if (is_success(status)) {
      errors_ = 0;
      // Not a job list (a proxy's or a maintenance page): the loop goes on as ever, but no job
      // can come this way, and the merchant is told so.
      auto decoded = response->body_error ? std::nullopt : decode_poll_response(response->body);
      if (!decoded) {
        link_->set_unexpected_answer("HTTP " + status_text(status));
        return Next::wait;
      }
      link_->set_connected();
      response->body = {};
      if (!decoded->jobs.empty())
        log().info("Cloud Poller: Found {} new jobs", decoded->jobs.size());
      for (const auto& job : decoded->jobs) {
        if (stop_.stop_requested()) return Next::stop;
        process(job, token, profiles);
      }
      return Next::wait;
    }
    if (status == 426) {
      log().error("Cloud Poller: Print Agent is outdated! Stopping poller.");
      return outdated_pause();
    }
    log().warn("Cloud Poller: Server returned status {}", status_text(status));
    count_failure();
    if (status == 401 || status == 403) {
      link_->set_refused("HTTP " + status_text(status));
    } else {
      link_->set_unreachable("HTTP " + status_text(status));
    }
    return Next::wait;
  }

  // The hour after a 426. A check during it asks the OMS once more; another 426 then goes back
  // to the same pause, which ends when it would have ended anyway.
  Next outdated_pause() {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (!outdated_ || outdated_->end <= now) {
      outdated_ = OutdatedPause{.end = now + options_.outdated_pause,
                                .until = system_clock::now() + options_.outdated_pause};
    }
    link_->set_outdated(outdated_->until);
    switch (wait(ceil<milliseconds>(outdated_->end - now))) {
      case Woken::stopped:
        return Next::stop;
      case Woken::checked:
        return Next::poll;
      case Woken::over:
        break;
    }
    return Next::wait;
  }

  void count_failure() {
    if (errors_ < INT_MAX) ++errors_;
  }

  void process(const OmsPrintJob& job, const std::string& token,
               const std::map<std::string, std::string>& profiles) {
    if (in_flight_->contains(job.id)) {
      log().info("Cloud Poller: Job {} is still queued or printing, skipped", job.id);
      return;
    }

    auto chosen = poller::choose_printer(job.printer_profile, profiles, options_.list_printers);
    if (!chosen) return fail_job(token, job, {}, chosen.error().message);
    std::string printer_name = std::move(*chosen);

    const std::string url = resolve_document_url(options_.base_url, job.document_url);
    log().info("Cloud Poller: Downloading document for job {} from {}", job.id, url);
    const oms::Headers headers = {{"Authorization", "Bearer " + token}};
    // Straight to disk where there is a staging folder: memory does not grow with the document,
    // and lp reads the file as it would have read a copy written later.
    std::shared_ptr<queue::StagedFile> staged;
    std::optional<Error> unwritten;
    if (!options_.staging_dir.empty()) {
      auto created = queue::StagedFile::create(options_.staging_dir);
      if (!created) return fail_job(token, job, printer_name, created.error().message);
      staged = std::move(*created);
    }
    auto download = staged ? client_.get(url, headers,
                                         [&](std::string_view piece) -> Result<void> {
                                           auto written = staged->append(piece);
                                           if (!written) unwritten = written.error();
                                           return written;
                                         })
                           : client_.get(url, headers);
    if (stop_.stop_requested()) return;
    if (!download) {
      return fail_job(token, job, printer_name,
                      "Network error downloading document: " + download.error().full());
    }
    if (!is_success(download->status)) {
      return fail_job(token, job, printer_name,
                      "Failed to download document: HTTP " + status_text(download->status));
    }
    // A disk that refuses the document fails the job as staging it in the worker would have.
    if (unwritten) return fail_job(token, job, printer_name, unwritten->message);
    if (download->body_error) {
      return fail_job(token, job, printer_name,
                      "Failed to read document bytes: " + download->body_error->full());
    }
    if (staged) {
      if (auto closed = staged->finish(); !closed)
        return fail_job(token, job, printer_name, closed.error().message);
    }

    // The downloaded bytes themselves go to the worker: no copy, no Base64 on the way.
    queue::PrintJob print_job{
        .printer_name = std::move(printer_name),
        .format = choose_format(job.document_url, job.printer_profile),
        .data = std::move(download->body),
        .job_id = job.id,
        .pair_token = token,
        .in_flight = std::make_shared<InFlightMarker>(in_flight_, job.id),
        .decoded = true,
        .staged = std::move(staged),
        .lp_options = config::lp_options(profile_options_, job.printer_profile),
    };
    if (options_.history) {
      print_job.record = options_.history->add({.source = "cloud",
                                                .cloud_job_id = job.id,
                                                .profile = job.printer_profile,
                                                .printer = print_job.printer_name,
                                                .format = print_job.format});
    }
    if (auto sent = queue_.send(std::move(print_job)); !sent) {
      // The job came back: drop it (and its marker) before reporting.
      queue::PrintJob dropped = std::move(sent.error());
      if (dropped.record != 0)
        cups::record_failure(*options_.history, dropped.record,
                             "Failed to send job to queue worker");
      dropped = {};
      return report_failed(token, job.id, "Failed to send job to queue worker");
    }
    log().info("Cloud Poller: Job {} successfully queued", job.id);
    link_->job_queued();
  }

  // A job that failed before the queue: listed in the history as failed, with the message the
  // cloud is given, as a job that failed in the worker would be.
  void fail_job(const std::string& token, const OmsPrintJob& job, std::string printer,
                std::string message) {
    if (stop_.stop_requested()) return;  // unreported, the job is listed again at the next start
    if (options_.history) {
      options_.history->add({.source = "cloud",
                             .cloud_job_id = job.id,
                             .profile = job.printer_profile,
                             .printer = std::move(printer),
                             .format = choose_format(job.document_url, job.printer_profile),
                             .ended_at = std::chrono::system_clock::now(),
                             .state = "failed",
                             .message = message});
    }
    report_failed(token, job.id, std::move(message));
  }

  void report_failed(const std::string& token, const std::string& id, std::string message) {
    if (stop_.stop_requested()) return;  // unreported, the job is listed again at the next start
    report_status(client_, token, id, "failed", std::move(message), options_.base_url);
  }

  config::SharedSettingsPtr settings_;
  config::ProfileOptionsMap
      profile_options_;  // as the current cycle's copy of the settings has them
  queue::JobSender queue_;
  PollerOptions options_;
  std::stop_token stop_;
  HttpClient client_;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  int errors_ = 0;
  std::shared_ptr<CloudLink> link_;
  std::optional<OutdatedPause> outdated_;  // the one in progress
};

}  // namespace

std::optional<PollResponse> decode_poll_response(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto jobs = parsed->find("jobs");
  if (jobs == parsed->end() || !jobs->is_array()) return std::nullopt;
  PollResponse response;
  response.jobs.reserve(jobs->size());
  for (const auto& item : *jobs) {
    if (!item.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
      auto found = item.find(key);
      if (found == item.end() || !found->is_string()) return nullptr;
      return found->get_ptr<const std::string*>();
    };
    const std::string* id = text("id");
    const std::string* url = text("document_url");
    const std::string* profile = text("printer_profile");
    if (!id || !url || !profile) return std::nullopt;
    response.jobs.push_back({.id = *id, .document_url = *url, .printer_profile = *profile});
  }
  return response;
}

Result<std::string> choose_printer(const std::string& printer_profile,
                                   const std::map<std::string, std::string>& profiles,
                                   const ListPrinters& list_printers) {
  auto chosen = printer::choose_printer(printer_profile, profiles, list_printers);
  if (chosen) return std::move(chosen->name);
  if (chosen.error().reason == printer::NoPrinter::Reason::listing_failed) {
    return fail("Failed to list printers: " + chosen.error().listing_error.full());
  }
  return fail("Profile '" + printer_profile + "' not configured and no default printer found.");
}

std::string resolve_document_url(std::string_view base_url, const std::string& document_url) {
  if (!document_url.empty() && document_url.front() == '/')
    return std::string(base_url) + document_url;
  return document_url;
}

std::string choose_format(const std::string& document_url, const std::string& printer_profile) {
  const std::string url = ascii_lower(document_url);
  if (url.ends_with(".zpl")) return "zpl";
  if (printer_profile.contains("cdek") || printer_profile.contains("post")) {
    return url.contains("zpl") ? "zpl" : "pdf";
  }
  return "pdf";
}

std::chrono::milliseconds backoff_wait(int error_counter, std::chrono::milliseconds base_interval,
                                       std::chrono::milliseconds max_wait) {
  if (error_counter <= 0) return base_interval;
  const int doublings = std::min(error_counter, 4);
  return std::min(base_interval * (1 << doublings), max_wait);
}

void run_cloud_poller(config::SharedSettingsPtr settings, queue::JobSender queue,
                      PollerOptions options, std::stop_token stop) {
  Loop(std::move(settings), std::move(queue), std::move(options), std::move(stop)).run();
}

}  // namespace poller
