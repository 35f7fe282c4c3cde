/*
 * Posts one job's outcome as a small JSON object under the agent's bearer token, then logs which
 * of three ways it went: no response, a status outside 200 to 299, or success.
 */
#include "poller/report_status.hpp"

#include "json_strict.hpp"
#include "logging.hpp"

namespace poller {

void report_status(HttpClient& client, const std::string& token, const std::string& job_id,
                   const std::string& status, std::optional<std::string> error_message,
                   const std::string& base_url) {
  // Without an error text the error_message key is left out altogether, not sent as null or "".
  ordered_json payload = {{"job_id", job_id}, {"status", status}};
  if (error_message) payload["error_message"] = std::move(*error_message);

  auto& log = logging::get("poller");
  const Headers headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // base_url is joined as it stands, so it must come without a trailing slash.
  auto response = client.post(base_url + "/api/print-agent/status", headers, dump_compact(payload));
  if (!response) {
    log.error("Cloud Poller: Network error reporting status: {}", response.error().full());
    return;
  }
  if (response->status < 200 || response->status > 299) {
    log.error("Cloud Poller: Failed to report status. HTTP {}", status_text(response->status));
    return;
  }
  log.info("Cloud Poller: Reported status '{}' for job {}", status, job_id);
}

}  // namespace poller
