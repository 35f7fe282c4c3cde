#include "tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "cups/connection.hpp"

std::string detect_system_lang() {
  const char* value = std::getenv("LANG");
  if (value == nullptr) return "en";
  std::string lowered(value);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered.starts_with("pl")) return "pl";
  if (lowered.starts_with("uk")) return "uk";
  return "en";
}

TrayMenu tray_menu(std::string_view lang) {
  if (lang == "pl")
    return {{{"settings", "Ustawienia"}, {"logs", "Otwórz logi"}, {"quit", "Zakończ"}}};
  if (lang == "uk")
    return {{{"settings", "Налаштування"}, {"logs", "Відкрити логи"}, {"quit", "Вийти"}}};
  return {{{"settings", "Settings"}, {"logs", "Open logs"}, {"quit", "Quit"}}};
}

Result<void> update_tray_menu(Shell& app, std::string_view lang) {
  return app.set_tray_menu(tray_menu(lang));
}

void on_tray_click(Shell& app, const std::string& id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "logs") {
    if (auto dir = app.log_dir()) app.open_path(*dir);
  } else if (id == "settings") {
    (void)app.show_settings();
  }
}

namespace {

struct TooltipWords {
  std::string_view printer_line;  // {0} the printer, {1} why
  std::string_view job_line;      // {0} the printer, {1} what became of the job, {2} why
  std::string_view stopped, refusing, aborted, canceled, failed, unknown;
  std::string_view cloud_refused;
  std::string_view cloud_unreachable;  // {0} why, in the HTTP client's words or the status
  std::string_view cloud_outdated;
};

const TooltipWords& tooltip_words(std::string_view lang) {
  static const TooltipWords en{
      .printer_line = "Printer {0} needs attention: {1}",
      .job_line = "Last job on {0} {1}: {2}",
      .stopped = "stopped",
      .refusing = "not accepting jobs",
      .aborted = "was aborted",
      .canceled = "was canceled",
      .failed = "failed",
      .unknown = "was lost by CUPS",
      .cloud_refused = "Cloud printing stopped: the OMS refused this pairing. Pair again.",
      .cloud_unreachable =
          "Cloud printing interrupted: can't reach the OMS ({0}). "
          "Retrying automatically.",
      .cloud_outdated =
          "Cloud printing paused: this Print Agent is outdated. "
          "Update it with your system's software updates.",
  };
  static const TooltipWords pl{
      .printer_line = "Drukarka {0} wymaga uwagi: {1}",
      .job_line = "Ostatnie zadanie na {0} {1}: {2}",
      .stopped = "zatrzymana",
      .refusing = "nie przyjmuje zadań",
      .aborted = "przerwane",
      .canceled = "anulowane",
      .failed = "nieudane",
      .unknown = "utracone przez CUPS",
      .cloud_refused =
          "Drukowanie z chmury zatrzymane: OMS odrzuca to parowanie. "
          "Sparuj ponownie.",
      .cloud_unreachable =
          "Drukowanie z chmury przerwane: brak połączenia z OMS ({0}). "
          "Agent ponawia próby automatycznie.",
      .cloud_outdated =
          "Drukowanie z chmury wstrzymane: ten Print Agent jest nieaktualny. "
          "Zaktualizuj go przez aktualizacje oprogramowania systemu.",
  };
  static const TooltipWords uk{
      .printer_line = "Принтер {0} потребує уваги: {1}",
      .job_line = "Останнє завдання на {0} {1}: {2}",
      .stopped = "зупинено",
      .refusing = "не приймає завдань",
      .aborted = "перервано",
      .canceled = "скасовано",
      .failed = "не вдалося",
      .unknown = "втрачено CUPS",
      .cloud_refused =
          "Хмарний друк зупинено: OMS не приймає це спряження. "
          "Виконайте спряження ще раз.",
      .cloud_unreachable =
          "Хмарний друк перервано: немає зв'язку з OMS ({0}). "
          "Агент повторює спроби автоматично.",
      .cloud_outdated =
          "Хмарний друк призупинено: цей Print Agent застарів. "
          "Оновіть його через оновлення програм вашої системи.",
  };
  if (lang == "pl") return pl;
  if (lang == "uk") return uk;
  return en;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

bool printer_in_trouble(const cups::PrinterStatus& printer) {
  const std::string_view readiness = cups::readiness(printer);
  return readiness == "attention" || readiness == "stopped";
}

bool cloud_in_trouble(const poller::CloudStatus* cloud) {
  using poller::LinkState;
  return cloud != nullptr && cloud->state != LinkState::connected &&
         cloud->state != LinkState::not_paired;
}

}  // namespace

bool tray_attention(const std::vector<cups::PrinterStatus>& mapped,
                    const poller::CloudStatus* cloud) {
  return cloud_in_trouble(cloud) || std::ranges::any_of(mapped, printer_in_trouble);
}

std::string tray_tooltip(std::string_view lang, const std::vector<cups::PrinterStatus>& mapped,
                         const std::optional<cups::JobRecord>& last_ended,
                         const poller::CloudStatus* cloud) {
  const TooltipWords& words = tooltip_words(lang);
  std::string text = "Print Agent";
  if (cloud_in_trouble(cloud)) {
    text += '\n';
    switch (cloud->state) {
      case poller::LinkState::token_refused:
        text += words.cloud_refused;
        break;
      case poller::LinkState::outdated:
        text += words.cloud_outdated;
        break;
      default:
        text += fmt::format(fmt::runtime(words.cloud_unreachable), cloud->reason);
    }
  }
  for (const auto& printer : mapped) {
    if (!printer_in_trouble(printer)) continue;
    const std::string_view readiness = cups::readiness(printer);
    std::string why = printer.state_message;
    if (why.empty()) why = joined(printer.state_reasons);
    if (why.empty() || why == "paused") {
      why = readiness == "stopped" ? words.stopped : words.refusing;
    }
    text += '\n';
    text += fmt::format(fmt::runtime(words.printer_line), printer.name, why);
  }
  if (last_ended) {
    const std::string& state = last_ended->state;
    std::string_view what;
    if (state == "aborted") what = words.aborted;
    if (state == "canceled") what = words.canceled;
    if (state == "failed") what = words.failed;
    if (state == "unknown") what = words.unknown;
    if (!what.empty()) {
      std::string why = last_ended->message;
      if (why.empty()) why = last_ended->reason;
      if (why.empty()) why = state;
      text += '\n';
      text += fmt::format(fmt::runtime(words.job_line), last_ended->printer, what, why);
    }
  }
  return text;
}

void TrayStatusWake::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  changed_.notify_all();
}

void TrayStatusWake::wait(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, stop, pause, [this] { return pending_; });
  pending_ = false;
}

void watch_tray_status(Shell& app, config::SharedSettings& settings,
                       const cups::JobHistory& history, TrayStatusWake& wake,
                       std::chrono::milliseconds pause, std::stop_token stop,
                       const poller::CloudLink* cloud) {
  using namespace std::chrono_literals;
  std::string shown;
  bool marked = false;
  while (!stop.stop_requested()) {
    const config::Settings now = settings.snapshot();
    std::set<std::string> mapped;
    for (const auto& [profile, printer] : now.profiles) {
      if (!printer.empty()) mapped.insert(printer);
    }
    std::vector<cups::PrinterStatus> statuses;
    if (!mapped.empty()) {
      // No line about printers while CUPS can't be asked: the settings page says why.
      if (auto cups = cups::Connection::open(2s, stop)) {
        if (auto all = cups::printer_statuses(*cups, 2s)) {
          for (auto& status : *all) {
            if (mapped.contains(status.name)) statuses.push_back(std::move(status));
          }
        }
      }
    }
    std::optional<poller::CloudStatus> link;
    if (cloud) link = cloud->status();
    const poller::CloudStatus* link_status = link ? &*link : nullptr;
    // The latest news: an older job that ends after a newer one is the one to tell.
    const std::string text = tray_tooltip(now.lang.value_or(detect_system_lang()), statuses,
                                          history.last_ended(), link_status);
    if (text != shown) {
      app.set_tray_tooltip(text);
      shown = text;
    }
    if (const bool attention = tray_attention(statuses, link_status); attention != marked) {
      app.set_tray_attention(attention);
      marked = attention;
    }
    wake.wait(pause, stop);
  }
}
