#include "tray.hpp"

#include <fmt/format.h>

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
};

const TooltipWords& tooltip_words(std::string_view lang) {
  static const TooltipWords en{"Printer {0} needs attention: {1}",
                               "Last job on {0} {1}: {2}",
                               "stopped",
                               "not accepting jobs",
                               "was aborted",
                               "was canceled",
                               "failed",
                               "was lost by CUPS"};
  static const TooltipWords pl{"Drukarka {0} wymaga uwagi: {1}",
                               "Ostatnie zadanie na {0} {1}: {2}",
                               "zatrzymana",
                               "nie przyjmuje zadań",
                               "przerwane",
                               "anulowane",
                               "nieudane",
                               "utracone przez CUPS"};
  static const TooltipWords uk{"Принтер {0} потребує уваги: {1}",
                               "Останнє завдання на {0} {1}: {2}",
                               "зупинено",
                               "не приймає завдань",
                               "перервано",
                               "скасовано",
                               "не вдалося",
                               "втрачено CUPS"};
  if (lang == "pl") return pl;
  if (lang == "uk") return uk;
  return en;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

}  // namespace

std::string tray_tooltip(std::string_view lang, const std::vector<cups::PrinterStatus>& mapped,
                         const std::optional<cups::JobRecord>& last_ended) {
  const TooltipWords& words = tooltip_words(lang);
  std::string text = "Print Agent";
  for (const auto& printer : mapped) {
    const std::string_view readiness = cups::readiness(printer);
    if (readiness != "attention" && readiness != "stopped") continue;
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
                       std::chrono::milliseconds pause, std::stop_token stop) {
  using namespace std::chrono_literals;
  std::string shown;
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
    // The latest news: an older job that ends after a newer one is the one to tell.
    const std::string text =
        tray_tooltip(now.lang.value_or(detect_system_lang()), statuses, history.last_ended());
    if (text != shown) {
      app.set_tray_tooltip(text);
      shown = text;
    }
    wake.wait(pause, stop);
  }
}
