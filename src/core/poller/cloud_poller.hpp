// The cloud poll loop: asks the OMS for jobs waiting for this agent, downloads each document and
// puts it on the print queue. Runs on a thread of its own until the agent stops.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "build_config.hpp"
#include "config/shared_settings.hpp"
#include "cups/job_history.hpp"
#include "poller/cloud_link.hpp"
#include "printer/printer.hpp"
#include "queue/job_queue.hpp"

namespace poller {

using namespace std::chrono_literals;

struct OmsPrintJob {
  std::string id;
  std::string document_url;
  std::string printer_profile;

  bool operator==(const OmsPrintJob&) const = default;
};

struct PollResponse {
  std::vector<OmsPrintJob> jobs;
};

// All or nothing: one malformed job (a missing key, a value that isn't a string) spoils the
// whole response. Keys the agent doesn't read are ignored.
std::optional<PollResponse> decode_poll_response(std::string_view body);

using printer::ListPrinters;

// printer::choose_printer with the texts reported to the OMS as the error's message.
Result<std::string> choose_printer(const std::string& printer_profile,
                                   const std::map<std::string, std::string>& profiles,
                                   const ListPrinters& list_printers);

// A path ("/files/a.zpl") is taken on the OMS host; anything else is used as it is.
std::string resolve_document_url(std::string_view base_url, const std::string& document_url);

// "zpl" or "pdf", from the URL as the cloud sent it and the profile; the bytes are never looked at.
std::string choose_format(const std::string& document_url, const std::string& printer_profile);

struct PollerOptions {
  std::string base_url{build::oms_base_url};
  std::chrono::milliseconds request_timeout = 30s;
  std::chrono::milliseconds base_interval = 4s;
  std::chrono::milliseconds max_wait = 60s;
  std::chrono::milliseconds outdated_pause = 3600s;
  // Trust this CA bundle instead of the system's (a self-signed OMS simulator).
  std::string ca_file;
  // Every wait of the loop goes through this. Returning false ends the loop (tests); none: the
  // link's own sleep, until the wait is over, a check or a token change ends it, or a stop.
  CloudLink::Sleep sleep;
  // Where the loop tells the state of the cloud link, and hears "check now"; none: its own.
  std::shared_ptr<CloudLink> link;
  // Printer discovery, for jobs whose profile isn't mapped.
  ListPrinters list_printers;
  // Every job queued is recorded here (source "cloud", with its id); none: nothing is recorded.
  std::shared_ptr<cups::JobHistory> history;
  // Documents are downloaded into files here, each removed with its job; empty: into memory.
  std::filesystem::path staging_dir;
};

// The wait after a cycle, from the error counter: the base interval, doubled per failure up to
// four times, never more than max_wait.
std::chrono::milliseconds backoff_wait(int error_counter, std::chrono::milliseconds base_interval,
                                       std::chrono::milliseconds max_wait);

// Runs the loop on the calling thread until options.sleep returns false or stop is requested; a
// stop also ends a request in progress.
void run_cloud_poller(config::SharedSettingsPtr settings, queue::JobSender queue,
                      PollerOptions options = {}, std::stop_token stop = {});

}  // namespace poller
