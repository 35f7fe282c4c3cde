/*
 * Turns the state of the mapped printers, the last job, the cloud link and reported printer faults
 * into a tray tooltip and an attention mark, and supplies the tray menu with its click handling.
 * watch_tray_status is the loop that ties this together: each round it takes a settings snapshot,
 * gathers the statuses, lets tray_tooltip and tray_attention judge the same data, and passes the
 * results to the Shell when they differ from the last ones. Between rounds it sleeps in
 * TrayStatusWake, whose mutex guards one pending flag shared with callers of notify. Wording comes
 * from static tables picked by language code, with English as the fallback.
 */
#include "tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "cups/connection.hpp"

// Lowercases LANG and looks at its first two letters, so "pl_PL.UTF-8" gives "pl". An unset LANG,
// "C" or another language gives "en".
std::string detect_system_lang() {
  const char* value = std::getenv("LANG");
  if (value == nullptr) return "en";
  std::string lowered(value);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered.starts_with("pl")) return "pl";
  if (lowered.starts_with("uk")) return "uk";
  return "en";
}

// The ids stay the same in each language because on_tray_click compares them; the labels can be
// reworded freely, but a changed id must be changed there too.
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

// The ids are those tray_menu hands out; an unknown id does nothing.
void on_tray_click(Shell& app, const std::string& id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "logs") {
    // When the log directory can't be had, the click has no effect.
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

// Returns a reference to a static table, so views taken from it stay valid after the call. The
// code must match exactly: "pl_PL" would get English, which is why detect_system_lang reduces LANG
// first. The fragments complete the sentence in job_line: "Last job on Office was aborted: out of
// paper".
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
  };
  if (lang == "pl") return pl;
  if (lang == "uk") return uk;
  return en;
}

// The tooltip's line about cloud printing, and the causes of an OMS that doesn't answer.
struct CloudWords {
  std::string_view refused;
  std::string_view unreachable;  // {0} why: a cause below, or the status
  std::string_view unexpected_answer;
  std::string_view outdated;
  std::string_view connection_refused, no_network, timed_out, certificate, name_not_found;
};

// Of these texts, just unreachable goes through fmt::format; the other messages are appended as
// they stand. A literal brace in unreachable would therefore have to be doubled, and its {0} must
// stay in each translation for the cause to show.
const CloudWords& cloud_words(std::string_view lang) {
  static const CloudWords en{
      .refused = "Cloud printing stopped: the OMS refused this pairing. Pair again.",
      .unreachable =
          "Cloud printing interrupted: can't reach the OMS ({0}). Retrying automatically.",
      .unexpected_answer =
          "Cloud printing interrupted: the OMS answered, but not with a job list "
          "(perhaps a maintenance page or a proxy). Retrying automatically.",
      .outdated =
          "Cloud printing paused: this Print Agent is outdated. "
          "Update it with your system's software updates.",
      .connection_refused = "connection refused",
      .no_network = "no network",
      .timed_out = "timed out",
      .certificate = "certificate problem",
      .name_not_found = "name not found in DNS",
  };
  static const CloudWords pl{
      .refused = "Drukowanie z chmury zatrzymane: OMS odrzuca to parowanie. Sparuj ponownie.",
      .unreachable =
          "Drukowanie z chmury przerwane: brak połączenia z OMS ({0}). "
          "Agent ponawia próby automatycznie.",
      .unexpected_answer =
          "Drukowanie z chmury przerwane: OMS odpowiada, ale nie listą zadań "
          "(może to strona konserwacji albo serwer proxy). "
          "Agent ponawia próby automatycznie.",
      .outdated =
          "Drukowanie z chmury wstrzymane: ten Print Agent jest nieaktualny. "
          "Zaktualizuj go przez aktualizacje oprogramowania systemu.",
      .connection_refused = "połączenie odrzucone",
      .no_network = "brak sieci",
      .timed_out = "przekroczono limit czasu",
      .certificate = "problem z certyfikatem",
      .name_not_found = "nie znaleziono nazwy w DNS",
  };
  static const CloudWords uk{
      .refused = "Хмарний друк зупинено: OMS не приймає це спряження. Виконайте спряження ще раз.",
      .unreachable =
          "Хмарний друк перервано: немає зв'язку з OMS ({0}). "
          "Агент повторює спроби автоматично.",
      .unexpected_answer =
          "Хмарний друк перервано: OMS відповідає, але не списком завдань "
          "(можливо, це сторінка технічного обслуговування або проксі). "
          "Агент повторює спроби автоматично.",
      .outdated =
          "Хмарний друк призупинено: цей Print Agent застарів. "
          "Оновіть його через оновлення програм вашої системи.",
      .connection_refused = "з'єднання відхилено",
      .no_network = "немає мережі",
      .timed_out = "час очікування вичерпано",
      .certificate = "проблема із сертифікатом",
      .name_not_found = "ім'я не знайдено в DNS",
  };
  if (lang == "pl") return pl;
  if (lang == "uk") return uk;
  return en;
}

// Why the OMS can't be reached, said once: the cause in words, else the status or the client's
// short words.
std::string unreachable_why(const CloudWords& words, const poller::CloudStatus& cloud) {
  if (!cloud.cause) return cloud.reason;
  // There is no default label, so a compiler that checks switches over enums can point out a newly
  // added cause that has no words here.
  switch (*cloud.cause) {
    case oms::NoAnswer::refused:
      return std::string(words.connection_refused);
    case oms::NoAnswer::no_network:
      return std::string(words.no_network);
    case oms::NoAnswer::timed_out:
      return std::string(words.timed_out);
    case oms::NoAnswer::certificate:
      return std::string(words.certificate);
    case oms::NoAnswer::name_not_found:
      return std::string(words.name_not_found);
    // A cause without words of its own falls through to the client's reason below.
    case oms::NoAnswer::other:
      break;
  }
  return cloud.reason;
}

// Puts ", " before each word once the text is no longer empty: {"media-empty", "cover-open"} gives
// "media-empty, cover-open", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

// Shared by tray_tooltip and tray_attention, so a printer that gets a line also raises the mark.
bool printer_in_trouble(const cups::PrinterStatus& printer) {
  const std::string_view readiness = cups::readiness(printer);
  return readiness == "attention" || readiness == "stopped";
}

// An unpaired agent is not in trouble, since there is no link to lose. A true result also
// guarantees that cloud is not null, which tray_tooltip relies on before it dereferences it.
bool cloud_in_trouble(const poller::CloudStatus* cloud) {
  using poller::LinkState;
  return cloud != nullptr && cloud->state != LinkState::connected &&
         cloud->state != LinkState::not_paired;
}

}  // namespace

// The last job plays no part here: one that ended badly adds a line to the tooltip but does not
// raise the mark.
bool tray_attention(const std::vector<cups::PrinterStatus>& mapped,
                    const poller::CloudStatus* cloud, bool printer_faults) {
  return printer_faults || cloud_in_trouble(cloud) ||
         std::ranges::any_of(mapped, printer_in_trouble);
}

// Builds the text from the top down, and each part adds its own leading newline, so skipped parts
// leave no blank lines.
std::string tray_tooltip(std::string_view lang, const std::vector<cups::PrinterStatus>& mapped,
                         const std::optional<cups::JobRecord>& last_ended,
                         const poller::CloudStatus* cloud,
                         const std::vector<notify::Notifier::FaultLine>& faults) {
  const TooltipWords& words = tooltip_words(lang);
  std::string text = "Print Agent";
  if (cloud_in_trouble(cloud)) {
    const CloudWords& said = cloud_words(lang);
    text += '\n';
    switch (cloud->state) {
      case poller::LinkState::token_refused:
        text += said.refused;
        break;
      case poller::LinkState::outdated:
        text += said.outdated;
        break;
      case poller::LinkState::unexpected_answer:
        text += said.unexpected_answer;
        break;
      // Any other state that counts as trouble is reported as unreachable, including one added to
      // LinkState later without a case here.
      default:
        // The format is picked at run time, so fmt can't check it while compiling; a placeholder
        // without a matching argument throws fmt::format_error here.
        text += fmt::format(fmt::runtime(said.unreachable), unreachable_why(said, *cloud));
    }
  }
  for (const auto& printer : mapped) {
    if (!printer_in_trouble(printer)) continue;
    const std::string_view readiness = cups::readiness(printer);
    // The reason is chosen in steps: CUPS's message, else its state reasons joined, else the
    // table's words. A bare "paused" counts as no reason, so a stopped printer with it reads
    // "stopped" in the user's language, while "paused, media-low" is kept whole.
    std::string why = printer.state_message;
    if (why.empty()) why = joined(printer.state_reasons);
    if (why.empty() || why == "paused") {
      // printer_in_trouble let through just "stopped" and "attention", so the second choice is for
      // a printer needing attention that gives no reason.
      why = readiness == "stopped" ? words.stopped : words.refusing;
    }
    text += '\n';
    text += fmt::format(fmt::runtime(words.printer_line), printer.name, why);
  }
  for (const auto& fault : faults) {
    text += '\n';
    text += fmt::format(fmt::runtime(words.printer_line), fault.printer, fault.words);
  }
  if (last_ended) {
    const std::string& state = last_ended->state;
    // Stays empty for any state not listed below, such as a job that completed, and then no line
    // is added.
    std::string_view what;
    if (state == "aborted") what = words.aborted;
    if (state == "canceled") what = words.canceled;
    if (state == "failed") what = words.failed;
    if (state == "unknown") what = words.unknown;
    if (!what.empty()) {
      // Falls back from the message to the reason to the raw state, so the line never ends in a
      // bare colon.
      std::string why = last_ended->message;
      if (why.empty()) why = last_ended->reason;
      if (why.empty()) why = state;
      text += '\n';
      text += fmt::format(fmt::runtime(words.job_line), last_ended->printer, what, why);
    }
  }
  return text;
}

// Sets the flag under the lock, then wakes the waiter after releasing it, so the waiter needn't
// block on a mutex still held here. Several calls before the next wait merge into one early round.
void TrayStatusWake::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  changed_.notify_all();
}

void TrayStatusWake::wait(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping, so a notify that came while the watcher was busy
  // returns at once instead of being missed. The overload taking a stop token needs
  // condition_variable_any.
  changed_.wait_for(lock, stop, pause, [this] { return pending_; });
  // Cleared while the lock is still held, so a notify arriving after this sets it again for the
  // next wait.
  pending_ = false;
}

void watch_tray_status(Shell& app, config::SharedSettings& settings,
                       const cups::JobHistory& history, TrayStatusWake& wake,
                       std::chrono::milliseconds pause, std::stop_token stop,
                       const poller::CloudLink* cloud, const notify::Notifier* notifier) {
  using namespace std::chrono_literals;
  // Starts empty, while tray_tooltip returns at least the product name, so the first round sets
  // the tooltip.
  std::string shown;
  // Assumes the icon starts unmarked: the first round touches the mark just when there is trouble.
  bool marked = false;
  while (!stop.stop_requested()) {
    const config::Settings now = settings.snapshot();
    // A set, so a printer shared by several profiles is listed once; profiles without a printer
    // are skipped.
    std::set<std::string> mapped;
    for (const auto& [profile, printer] : now.profiles) {
      if (!printer.empty()) mapped.insert(printer);
    }
    std::vector<cups::PrinterStatus> statuses;
    if (!mapped.empty()) {
      // No line about printers while CUPS can't be asked: the settings page says why.
      if (auto cups = cups::Connection::open(2s, stop)) {
        // If opening or asking fails, statuses stays empty for this round, and the printers add
        // neither lines nor a mark.
        if (auto all = cups::printer_statuses(*cups, 2s)) {
          for (auto& status : *all) {
            if (mapped.contains(status.name)) statuses.push_back(std::move(status));
          }
        }
      }
    }
    std::optional<poller::CloudStatus> link;
    if (cloud) link = cloud->status();
    // Points into link, which lives until the end of the round; null when there is no cloud link.
    const poller::CloudStatus* link_status = link ? &*link : nullptr;
    // The latest news: an older job that ends after a newer one is the one to tell.
    const std::string lang = now.lang.value_or(detect_system_lang());
    const auto faults =
        notifier ? notifier->faults(lang) : std::vector<notify::Notifier::FaultLine>{};
    const std::string text =
        tray_tooltip(lang, statuses, history.last_ended(), link_status, faults);
    if (text != shown) {
      app.set_tray_tooltip(text);
      shown = text;
    }
    if (const bool attention = tray_attention(statuses, link_status, !faults.empty());
        attention != marked) {
      app.set_tray_attention(attention);
      marked = attention;
    }
    // Comes last so that the first round runs without delay; a stop ends the wait early and the
    // loop condition then ends the watch.
    wake.wait(pause, stop);
  }
}
