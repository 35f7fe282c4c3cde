// The only place that talks to the printing system: CUPS's lpstat and lp, run as children.
// Stateless: every call runs the tools afresh. All calls block until the children have exited.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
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

// "lpstat -e" for the destinations, "lpstat -d" for the default (missing default is no error).
Result<std::vector<PrinterInfo>> list_printers();
// "lp -d <printer> <file>"; lp's standard output ("request id is …"), which names the CUPS job.
Result<std::string> print_pdf(const std::string& printer_name, const std::filesystem::path& file);
// Stages the bytes in the temporary directory and runs "lp -d <printer> -o raw <file>"; lp's
// standard output, as print_pdf.
Result<std::string> print_raw(const std::string& printer_name, std::string_view bytes);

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
