// Printing and listing through CUPS's command-line tools, lpstat and lp, run as children. (The
// follower and the readiness checks in cups/ ask the scheduler over IPP as well.) Stateless:
// every call runs the tools afresh. All calls block until the children have exited, at most
// until their deadline: a CUPS server that stops answering must not hold up the queue.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace printer {

struct PrinterInfo {
  std::string name;
  bool is_default = false;

  bool operator==(const PrinterInfo&) const = default;
};

// How long the tools may take; the defaults are the agent's. A run past its deadline is ended
// (SIGTERM, then SIGKILL after kill_grace) and fails with "<tool> timed out after <deadline>".
struct Limits {
  std::chrono::milliseconds lp = std::chrono::seconds(60);
  std::chrono::milliseconds lpstat = std::chrono::seconds(10);  // each of -e and -d
  std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
  // An lp still running after this long is said once in the log at WARN, with its printer.
  std::chrono::milliseconds lp_slow = std::chrono::seconds(5);
  // The agent's stop: a run in hand gets about a second to end, then is ended.
  std::stop_token stop{};
};

// "lpstat -e" for the destinations, "lpstat -d" for the default (missing default is no error).
Result<std::vector<PrinterInfo>> list_printers(const Limits& limits = {});
// "lp -d <printer> <file>"; lp's standard output ("request id is …"), which names the CUPS job.
// Each of `options` goes before the file as "-o" and its value ("media=iso_a4_210x297mm").
Result<std::string> print_pdf(const std::string& printer_name, const std::filesystem::path& file,
                              const Limits& limits = {},
                              const std::vector<std::string>& options = {});
// Stages the bytes in the temporary directory and runs "lp -d <printer> -o raw <file>"; lp's
// standard output, as print_pdf.
Result<std::string> print_raw(const std::string& printer_name, std::string_view bytes,
                              const Limits& limits = {});
// "lp -d <printer> -o raw <file>" for a document already staged; lp's standard output.
Result<std::string> print_raw_file(const std::string& printer_name,
                                   const std::filesystem::path& file, const Limits& limits = {});

using ListPrinters = std::function<Result<std::vector<PrinterInfo>>()>;

struct PrinterChoice {
  std::string name;
  bool is_fallback = false;  // the profile isn't mapped: the system's default printer
};

struct NoPrinter {
  enum class Reason { listing_failed, no_default };
  Reason reason;
  Error listing_error;  // for listing_failed
};

// The one rule for a job's printer: the printer the profile is mapped to (even an empty name),
// else the system's default. The listing runs only for an unmapped profile. Callers word the
// failures in their own texts.
std::expected<PrinterChoice, NoPrinter> choose_printer(
    const std::string& profile, const std::map<std::string, std::string>& profiles,
    const ListPrinters& list_printers);

// {"name":"...","is_default":false} objects in a compact JSON array, in list order.
std::string printers_to_json(const std::vector<PrinterInfo>& printers);

}  // namespace printer
