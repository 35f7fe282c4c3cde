/*
 * Reads the state of all printers from one IPP answer and condenses each into a readiness word.
 * The overload without a connection opens one and hands it to the other, which walks the flat
 * attribute list and gathers one printer at a time. readiness() then weighs state, acceptance and
 * reason keywords. The JSON writer calls it for each printer, so the word is worked out on output
 * and not kept in PrinterStatus.
 */
#include "cups/printer_status.hpp"

#include <array>
#include <ranges>

#include "base/json_strict.hpp"
#include "cups/connection.hpp"

namespace cups {

namespace {

// Whatever isn't processing or stopped reads as idle, including a value outside the IPP states,
// such as the 0 ippGetInteger gives for an attribute that isn't an integer.
std::string_view state_name(int state) {
  switch (state) {
    case IPP_PSTATE_PROCESSING:
      return "printing";
    case IPP_PSTATE_STOPPED:
      return "stopped";
    default:
      return "idle";
  }
}

// A keyword without its severity: "media-empty-error" and "media-empty-report" are both
// media-empty.
std::string_view base_keyword(std::string_view reason) {
  // At most one suffix goes: "media-jam-warning" becomes "media-jam", while "paused" comes back
  // whole. The result is a view into the argument and must not outlive its text.
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (reason.ends_with(suffix)) return reason.substr(0, reason.size() - suffix.size());
  }
  return reason;
}

// Conditions that stop labels coming out whatever their severity says.
constexpr std::array kBlocking = {std::string_view("offline"),
                                  std::string_view("media-empty"),
                                  std::string_view("media-needed"),
                                  std::string_view("media-jam"),
                                  std::string_view("door-open"),
                                  std::string_view("cover-open"),
                                  std::string_view("toner-empty"),
                                  std::string_view("marker-supply-empty"),
                                  std::string_view("input-tray-missing"),
                                  std::string_view("output-area-full"),
                                  std::string_view("cups-missing-filter")};

// An "-error" counts whatever the condition; with another severity only the conditions in
// kBlocking do. So "toner-low-error" and "media-empty-report" need attention, and
// "toner-low-warning" doesn't.
bool needs_attention(std::string_view reason) {
  return reason.ends_with("-error") ||
         std::ranges::find(kBlocking, base_keyword(reason)) != kBlocking.end();
}

}  // namespace

Result<std::vector<PrinterStatus>> printer_statuses(std::chrono::milliseconds limit,
                                                    std::stop_token stop) {
  auto connection = Connection::open(limit, std::move(stop));
  if (!connection) return std::unexpected(connection.error());
  return printer_statuses(*connection, limit);
}

Result<std::vector<PrinterStatus>> printer_statuses(Connection& cups,
                                                    std::chrono::milliseconds limit) {
  static const char* const kWanted[] = {"printer-name", "printer-state",
                                        "printer-is-accepting-jobs", "printer-state-reasons",
                                        "printer-state-message"};
  Ipp request = new_request(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  auto answer = cups.request(std::move(request), limit);
  if (!answer) {
    // A scheduler without any printer answers "not found" rather than an empty list.
    if (cups.status() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<PrinterStatus>{};
    return fail("CUPS-Get-Printers failed: " + answer.error().message);
  }

  // One printer per group of printer attributes, groups separated by an unnamed attribute.
  std::vector<PrinterStatus> printers;
  PrinterStatus current;
  // Closes the printer gathered so far. A group without a printer-name is dropped, so separators
  // and groups of other kinds add nothing. The reset keeps one printer's reasons or message from
  // passing to the next when that one has none.
  auto finish = [&] {
    if (!current.name.empty()) printers.push_back(std::move(current));
    current = PrinterStatus{};
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(answer->get()); attr;
       attr = ippNextAttribute(answer->get())) {
    const char* name = ippGetName(attr);
    if (name == nullptr || ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
      finish();
      continue;
    }
    const std::string_view key = name;
    if (key == "printer-name") {
      current.name = ippGetString(attr, 0, nullptr);
    } else if (key == "printer-state") {
      current.state = state_name(ippGetInteger(attr, 0));
    } else if (key == "printer-is-accepting-jobs") {
      current.accepting_jobs = ippGetBoolean(attr, 0) != 0;
    } else if (key == "printer-state-reasons") {
      for (int i = 0; i < ippGetCount(attr); ++i) {
        const char* reason = ippGetString(attr, i, nullptr);
        // "none" is IPP's keyword for the absence of reasons; leaving it out makes an empty list
        // say the same.
        if (reason != nullptr && std::string_view(reason) != "none")
          current.state_reasons.emplace_back(reason);
      }
    } else if (key == "printer-state-message") {
      if (const char* message = ippGetString(attr, 0, nullptr)) current.state_message = message;
    }
  }
  // The loop closes a printer only at a separator or a foreign group, so the last one would be
  // missing without this call.
  finish();
  return printers;
}

std::string_view readiness(const PrinterStatus& status) {
  // The order sets the precedence: a stopped printer says so even with a fault, and a fault or
  // refused jobs outrank printing. While printing, "media-jam-warning" gives "attention", but
  // "media-low-warning" alone gives "busy".
  if (status.state == "stopped") return "stopped";
  if (!status.accepting_jobs || std::ranges::any_of(status.state_reasons, needs_attention)) {
    return "attention";
  }
  return status.state == "printing" ? "busy" : "ready";
}

std::string printer_statuses_to_json(const std::vector<PrinterStatus>& printers) {
  ordered_json list = ordered_json::array();
  for (const auto& printer : printers) {
    list.push_back({{"name", printer.name},
                    {"state", printer.state},
                    {"accepting_jobs", printer.accepting_jobs},
                    {"state_reasons", printer.state_reasons},
                    {"state_message", printer.state_message},
                    {"readiness", readiness(printer)}});
  }
  return dump_compact({{"printers", std::move(list)}});
}

}  // namespace cups
