/*
 * Groups printer faults and failed jobs into incidents, so that a run of failures updates one
 * notification instead of raising many. job_failed() first looks for an open fault on the printer
 * that explains the failure and counts the job there; otherwise it counts it by printer, state and
 * reason. printer_fault() and printer_ready() open and close the fault incidents, and
 * job_printed() forgets the job ones. The returned changes carry the incident's id, which stays
 * the same while the incident lasts, and the words to show come from a table per language.
 */
#include "notify/incidents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace notify {

namespace {

struct FaultWords {
  std::string_view kind, what, todo;
};

struct Words {
  std::string_view settings;     // the click's words: the tray's item
  std::string_view fault_title;  // {0} the printer
  std::string_view failed_jobs;  // {0} how many
  std::string_view job_title;    // {0} the printer
  std::string_view jobs_title;   // {0} the printer, {1} how many
  std::string_view job_todo;
  std::string_view aborted, canceled, failed;
  std::array<FaultWords, 4> faults;
};

// Only the exact codes "pl" and "uk" select a translation; anything else, "pl-PL" included, gets
// English. The tables are static, so the returned reference stays valid after the call.
const Words& words(std::string_view lang) {
  static const Words en{"Settings",
                        "Printer {0} needs attention",
                        "Jobs that failed because of it: {0}",
                        "Printing failed on {0}",
                        "Printing failed on {0} ({1} jobs)",
                        "Check the printer in Print Agent's settings, then print again.",
                        "CUPS aborted the job.",
                        "The job was canceled in CUPS.",
                        "The job failed.",
                        {{{"paper_out", "Out of labels.", "Load labels."},
                          {"head_open", "The print head is open.", "Close the print head."},
                          {"ribbon_out", "The ribbon has run out.", "Load a new ribbon."},
                          {"paused", "The printer is paused.", "Press the pause button."}}}};
  static const Words pl{
      "Ustawienia",
      "Drukarka {0} wymaga uwagi",
      "Zadania nieudane z tego powodu: {0}",
      "Drukowanie na {0} nie powiodło się",
      "Drukowanie na {0} nie powiodło się (liczba zadań: {1})",
      "Sprawdź drukarkę w ustawieniach Print Agent, a potem wydrukuj ponownie.",
      "CUPS przerwał zadanie.",
      "Zadanie anulowano w CUPS.",
      "Zadanie nie powiodło się.",
      {{{"paper_out", "Skończyły się etykiety.", "Załaduj etykiety."},
        {"head_open", "Głowica drukująca jest otwarta.", "Zamknij głowicę drukującą."},
        {"ribbon_out", "Skończyła się taśma barwiąca.", "Załóż nową taśmę."},
        {"paused", "Drukarka jest wstrzymana.", "Naciśnij przycisk pauzy."}}}};
  static const Words uk{
      "Налаштування",
      "Принтер {0} потребує уваги",
      "Завдань не виконано через це: {0}",
      "Друк на {0} не вдався",
      "Друк на {0} не вдався (кількість завдань: {1})",
      "Перевірте принтер у налаштуваннях Print Agent, потім надрукуйте ще раз.",
      "CUPS перервав завдання.",
      "Завдання скасовано в CUPS.",
      "Завдання не виконано.",
      {{{"paper_out", "Закінчилися етикетки.", "Завантажте етикетки."},
        {"head_open", "Друкувальна головка відкрита.", "Закрийте друкувальну головку."},
        {"ribbon_out", "Закінчилася фарбувальна стрічка.", "Встановіть нову стрічку."},
        {"paused", "Принтер призупинено.", "Натисніть кнопку паузи."}}}};
  if (lang == "pl") return pl;
  if (lang == "uk") return uk;
  return en;
}

// "the print head is open" as a sentence: "The print head is open."
std::string sentence(std::string text) {
  // Empty text stays empty, which is how fault_words() sees that there is no action to add.
  if (text.empty()) return text;
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
  return text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast is needed because std::tolower is undefined for negative values, and bytes of UTF-8
  // text beyond ASCII are negative where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the failure is the printer's fault's doing.
bool caused_by(const JobFailure& failure, const PrinterFault& fault) {
  // A kind given with the failure decides alone. Otherwise the fault's reason is looked for in the
  // failure's text without regard to case, so "Cutter jammed" explains "stopped: cutter jammed".
  // An empty reason is ruled out first, since find() would match it in any text.
  if (failure.fault_kind) return *failure.fault_kind == fault.kind;
  return !fault.reason.empty() &&
         lowered(failure.why).find(lowered(fault.reason)) != std::string::npos;
}

}  // namespace

std::string fault_words(const PrinterFault& fault, std::string_view lang) {
  const Words& w = words(lang);
  const auto known = std::ranges::find(w.faults, std::string_view(fault.kind), &FaultWords::kind);
  // A known kind takes the table's words and ignores the fault's own reason and action. Another
  // kind falls back to those two, untranslated: "cutter jammed" and "clear the cutter" give
  // "Cutter jammed. Clear the cutter."
  if (known != w.faults.end()) return fmt::format("{} {}", known->what, known->todo);
  std::string text = sentence(fault.reason);
  if (const std::string todo = sentence(fault.action); !todo.empty())
    text += (text.empty() ? "" : " ") + todo;
  return text;
}

Notice fault_notice(std::uint64_t id, const std::string& printer, const PrinterFault& fault,
                    int failed_jobs, std::string_view lang) {
  const Words& w = words(lang);
  // The template is chosen at run time, so fmt can't check it while compiling: a translation may
  // use only the placeholders that get arguments here, or formatting throws.
  Notice notice{.id = id,
                .title = fmt::format(fmt::runtime(w.fault_title), printer),
                .body = fault_words(fault, lang),
                .action = std::string(w.settings),
                .lasting = true};
  if (failed_jobs > 0) notice.body += "\n" + fmt::format(fmt::runtime(w.failed_jobs), failed_jobs);
  return notice;
}

Notice job_notice(std::uint64_t id, const JobFailure& failure, int count, std::string_view lang) {
  const Words& w = words(lang);
  std::string why = failure.why;
  if (why.empty()) {
    // Only a failure without a reason of its own gets these words; a state other than the two
    // named falls to the general sentence.
    why = failure.state == "aborted"    ? w.aborted
          : failure.state == "canceled" ? w.canceled
                                        : w.failed;
  }
  return Notice{.id = id,
                .title = count > 1 ? fmt::format(fmt::runtime(w.jobs_title), failure.printer, count)
                                   : fmt::format(fmt::runtime(w.job_title), failure.printer),
                .body = why + "\n" + std::string(w.job_todo),
                .action = std::string(w.settings)};
}

Incidents::Incidents(Clock clock) : clock_(std::move(clock)) {}

std::vector<NoticeChange> Incidents::job_failed(const JobFailure& failure, std::string_view lang) {
  // The fault's notice is shown again under its own id with the higher count, and the failure gets
  // no entry in job_incidents_.
  if (auto open = fault_incidents_.find(failure.printer);
      open != fault_incidents_.end() && caused_by(failure, open->second.fault)) {
    FaultIncident& incident = open->second;
    ++incident.failed_jobs;
    return {{NoticeChange::Kind::show, fault_notice(incident.id, failure.printer, incident.fault,
                                                    incident.failed_jobs, lang)}};
  }
  const auto now = clock_();
  // State and reason form one key, so the same reason under "aborted" and "canceled" makes two
  // incidents. A key seen for the first time gets an entry with a count of 0, which the next line
  // takes as new.
  JobIncident& incident = job_incidents_[failure.printer][failure.state + '\n' + failure.why];
  // The quiet time runs from the latest failure, not the first: failures no more than kQuiet apart
  // keep one id and count 1, 2, 3. A longer gap starts again with a new id and a count of 1.
  if (incident.count == 0 || now - incident.last > kQuiet) incident = {.id = next_id_++};
  ++incident.count;
  incident.last = now;
  return {{NoticeChange::Kind::show, job_notice(incident.id, failure, incident.count, lang)}};
}

// One printed job ends the printer's job incidents whatever their reasons, so the next such
// failure gets a new id. No change is returned, so notices already shown aren't closed, and an
// open fault stays.
void Incidents::job_printed(const std::string& printer) { job_incidents_.erase(printer); }

std::vector<NoticeChange> Incidents::printer_fault(const std::string& printer,
                                                   const PrinterFault& fault,
                                                   std::string_view lang) {
  auto [open, added] = fault_incidents_.try_emplace(printer);
  FaultIncident& incident = open->second;
  // The kind alone decides: a repeat with another reason or action changes nothing, and the stored
  // fault keeps its earlier words.
  if (!added && incident.fault.kind == fault.kind) return {};
  // A new fault, or another one in place of the old: the same notification, new words.
  if (added) incident.id = next_id_++;
  incident.fault = fault;
  // Jobs counted under the earlier fault don't belong to this one.
  incident.failed_jobs = 0;
  // faults_ repeats the open faults without ids and counts, for faults() to hand out; both maps
  // must gain and lose a printer together.
  faults_[printer] = fault;
  return {{NoticeChange::Kind::show, fault_notice(incident.id, printer, fault, 0, lang)}};
}

std::vector<NoticeChange> Incidents::printer_ready(const std::string& printer) {
  auto open = fault_incidents_.find(printer);
  if (open == fault_incidents_.end()) return {};
  // Copied first, because erase() destroys the incident that holds it.
  const std::uint64_t id = open->second.id;
  fault_incidents_.erase(open);
  faults_.erase(printer);
  return {{NoticeChange::Kind::close, Notice{.id = id}}};
}

const std::map<std::string, PrinterFault>& Incidents::faults() const { return faults_; }

}  // namespace notify
