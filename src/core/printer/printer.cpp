#include "printer/printer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/json_strict.hpp"
#include "base/private_file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace printer {

namespace {

std::filesystem::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// The default destination: what follows the first colon of "lpstat -d", if anything.
std::optional<std::string> default_destination() {
  auto run = base::run_process({"lpstat", "-d"});
  if (!run || !run->success()) return std::nullopt;
  const std::string text = base::decode_utf8_lossy(run->out);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view name = base::trim_white_space(std::string_view(text).substr(colon + 1));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

Result<std::vector<PrinterInfo>> list_printers() {
  auto listing = base::run_process({"lpstat", "-e"});
  if (!listing) return std::unexpected(listing.error());
  if (!listing->success()) return fail("lpstat -e failed");
  const std::string text = base::decode_utf8_lossy(listing->out);
  const std::optional<std::string> default_name = default_destination();

  std::vector<PrinterInfo> printers;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view name = base::trim_white_space(line);
    if (name.empty()) continue;
    printers.push_back({std::string(name), default_name && *default_name == name});
  }
  return printers;
}

Result<std::string> print_pdf(const std::string& printer_name, const std::filesystem::path& file) {
  auto run = base::run_process({"lp", "-d", printer_name, file.string()});
  if (!run) return std::unexpected(run.error());
  if (!run->success()) return fail("lp failed: " + base::decode_utf8_lossy(run->err));
  return base::decode_utf8_lossy(run->out);
}

Result<std::string> print_raw(const std::string& printer_name, std::string_view bytes) {
  const std::filesystem::path staged = temp_dir() / ("raw_print_" + new_uuid() + ".tmp");
  // Owner-only and never through an existing file or link: the document holds addresses.
  if (auto written = write_private_file(staged, bytes); !written) {
    // Nobody else cleans the temporary directory, so a half-written copy goes at once.
    ::unlink(staged.c_str());
    return std::unexpected(written.error());
  }

  auto run = base::run_process({"lp", "-d", printer_name, "-o", "raw", staged.string()});
  ::unlink(staged.c_str());
  if (!run) return std::unexpected(run.error());
  if (!run->success()) return fail("lp (raw) failed: " + base::decode_utf8_lossy(run->err));
  return base::decode_utf8_lossy(run->out);
}

std::expected<PrinterChoice, NoPrinter> choose_printer(
    const std::string& profile, const std::map<std::string, std::string>& profiles,
    const ListPrinters& list_printers) {
  if (auto mapped = profiles.find(profile); mapped != profiles.end())
    return PrinterChoice{mapped->second, false};
  auto printers = list_printers();
  if (!printers)
    return std::unexpected(NoPrinter{NoPrinter::Reason::listing_failed, printers.error()});
  auto fallback = std::ranges::find_if(*printers, &PrinterInfo::is_default);
  if (fallback == printers->end())
    return std::unexpected(NoPrinter{NoPrinter::Reason::no_default, {}});
  return PrinterChoice{fallback->name, true};
}

std::string printers_to_json(const std::vector<PrinterInfo>& printers) {
  ordered_json list = ordered_json::array();
  for (const auto& printer : printers)
    list.push_back({{"name", printer.name}, {"is_default", printer.is_default}});
  return dump_compact(list);
}

}  // namespace printer
