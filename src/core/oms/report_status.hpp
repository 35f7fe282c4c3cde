// Tells the OMS what became of one cloud job. Failures are only logged; nothing is retried.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "build_config.hpp"
#include "oms/http_client.hpp"

namespace oms {

// POST <base_url>/api/print-agent/status with {"job_id","status"[,"error_message"]}.
void report_status(HttpClient& client, const std::string& token, const std::string& job_id,
                   const std::string& status, std::optional<std::string> error_message,
                   const std::string& base_url);

struct ReportOptions {
  std::string base_url{build::oms_base_url};
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Trust this CA bundle instead of the system's (a self-signed test OMS).
  std::string ca_file{};
  // Once stop is requested, a report in progress (or one that starts then) gets stop_grace to
  // finish: a job that has printed is not left unreported when the OMS answers quickly.
  std::stop_token stop{};
  std::chrono::milliseconds stop_grace{0};
};

// The worker's report of a printed job: "printed", or "failed" with the error's text. Copies
// share one client, so consecutive reports reuse its connection.
class OutcomeReporter {
 public:
  explicit OutcomeReporter(ReportOptions options = {});
  void operator()(const std::string& token, const std::string& job_id, const Result<void>& outcome);

 private:
  ReportOptions options_;
  HttpClient client_;
};

}  // namespace oms
