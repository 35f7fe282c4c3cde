/*
 * Posts the outcome of a cloud job to the OMS as JSON and logs how that went. OutcomeReporter
 * keeps one configured client for its reports and turns a result into "printed" or "failed" before
 * passing it to report_status, which returns nothing, so callers cannot tell whether a report
 * arrived.
 */
#include "oms/report_status.hpp"

#include "base/json_strict.hpp"
#include "logging.hpp"

namespace oms {

void report_status(HttpClient& client, const std::string& token, const std::string& job_id,
                   const std::string& status, std::optional<std::string> error_message,
                   const std::string& base_url) {
  ordered_json payload = {{"job_id", job_id}, {"status", status}};
  if (error_message) payload["error_message"] = std::move(*error_message);

  auto& log = logging::get("poller");
  const Headers headers = {{"Authorization", "Bearer " + token},
                           {"Content-Type", "application/json"}};
  auto response = client.post(base_url + "/api/print-agent/status", headers, dump_compact(payload));
  if (!response) {
    log.error("Cloud Poller: Network error reporting status: {}", response.error().full());
    return;
  }
  // Any 2xx counts as accepted; a status outside that range, say 404, is logged with its reason
  // phrase.
  if (response->status < 200 || response->status > 299) {
    log.error("Cloud Poller: Failed to report status. HTTP {}", status_text(response->status));
    return;
  }
  log.info("Cloud Poller: Reported status '{}' for job {}", status, job_id);
}

namespace {

HttpClient make_client(const ReportOptions& options) {
  auto built = HttpClient::with_timeout(options.timeout);
  // If the timed client cannot be built, a default one takes its place; should its handle be
  // invalid too, each post returns an error that is logged.
  HttpClient client = built ? std::move(*built) : HttpClient();
  if (!options.ca_file.empty()) client.set_ca_file(options.ca_file);
  client.set_stop(options.stop, options.stop_grace);
  return client;
}

}  // namespace

// client_ is built from options_, so options_ must stay declared before it in the class.
OutcomeReporter::OutcomeReporter(ReportOptions options)
    : options_(std::move(options)), client_(make_client(options_)) {}

void OutcomeReporter::operator()(const std::string& token, const std::string& job_id,
                                 const Result<void>& outcome) {
  if (outcome) {
    report_status(client_, token, job_id, "printed", std::nullopt, options_.base_url);
  } else {
    report_status(client_, token, job_id, "failed", outcome.error().message, options_.base_url);
  }
}

}  // namespace oms
