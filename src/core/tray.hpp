// The tray menu: its three items in the user's language, and what each does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/shared_settings.hpp"
#include "cups/job_history.hpp"
#include "cups/printer_status.hpp"
#include "notify/notifier.hpp"
#include "poller/cloud_link.hpp"
#include "shell.hpp"

// "pl", "uk" or "en", from LANG.
std::string detect_system_lang();

// The menu in a language: exactly "pl" or "uk" pick those labels, anything else English.
TrayMenu tray_menu(std::string_view lang);

// Replaces the tray's menu with one in lang; succeeds without a tray.
Result<void> update_tray_menu(Shell& app, std::string_view lang);

// Handles a menu click by item id (main thread); errors are ignored.
void on_tray_click(Shell& app, const std::string& id);

// The tray icon's tooltip in lang: the product name, then a line about cloud printing when the
// cloud link is in trouble (refused, unreachable, answering without jobs, outdated: what happened
// and what to do), one line per mapped printer that is stopped or needs attention (why, in words
// or CUPS's own), one per label printer that reports a fault (what happened and what to do), then
// the last ended job if it ended badly (aborted, canceled, failed or unknown). Just the name when
// all is well.
std::string tray_tooltip(std::string_view lang, const std::vector<cups::PrinterStatus>& mapped,
                         const std::optional<cups::JobRecord>& last_ended,
                         const poller::CloudStatus* cloud = nullptr,
                         const std::vector<notify::Notifier::FaultLine>& faults = {});

// Whether the icon wears its attention mark: a mapped printer is stopped or needs attention, a
// label printer reports a fault, or cloud printing doesn't work (the cloud link is neither
// connected nor unpaired).
bool tray_attention(const std::vector<cups::PrinterStatus>& mapped,
                    const poller::CloudStatus* cloud, bool printer_faults = false);

// Wakes the tray status watch early: a job ended or failed.
class TrayStatusWake {
 public:
  void notify();
  // Waits for a notify (one given since the last wait counts), the pause or a stop.
  void wait(std::chrono::milliseconds pause, const std::stop_token& stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool pending_ = false;
};

// Keeps the tray's tooltip and attention mark up to date on the calling thread until stop: looks
// at the printers the profiles are mapped to (one CUPS round trip, none while nothing is mapped),
// the job history and the cloud link (if any) every pause or when woken, and sets each when it
// changes; the printer faults the notifier (if any) knows count too.
void watch_tray_status(Shell& app, config::SharedSettings& settings,
                       const cups::JobHistory& history, TrayStatusWake& wake,
                       std::chrono::milliseconds pause, std::stop_token stop,
                       const poller::CloudLink* cloud = nullptr,
                       const notify::Notifier* notifier = nullptr);
