// Tells the OMS what became of one cloud job. Failures are only logged; nothing is retried.
#pragma once

#include <optional>
#include <string>

#include "poller/http_client.hpp"

namespace poller {

// POST <base_url>/api/print-agent/status with {"job_id","status"[,"error_message"]}.
void report_status(HttpClient& client, const std::string& token, const std::string& job_id,
                   const std::string& status, std::optional<std::string> error_message,
                   const std::string& base_url);

}  // namespace poller
