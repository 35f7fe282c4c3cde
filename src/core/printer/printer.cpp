/*
 * Turns printing and discovery into runs of lp and lpstat and turns their exit and output back
 * into results. Both print paths end in run_lp: print_raw first writes its bytes to a temporary
 * file and goes on through print_raw_file, while print_pdf passes its file straight on. Discovery
 * joins two lpstat runs, one for the names and one for the default, and choose_printer works on
 * such a list through the callback it is given. No state is kept between calls; deadlines and the
 * stop token travel in Limits.
 */
#include "printer/printer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/json_strict.hpp"
#include "base/private_file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "logging.hpp"

namespace printer {

namespace {

// An empty TMPDIR counts as unset; taken literally it would make the staged file's path relative
// to the working directory.
std::filesystem::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// Only the deadline differs between lp and lpstat; the kill grace and the stop token are shared by
// both.
base::RunLimits run_limits(std::chrono::milliseconds deadline, const Limits& limits) {
  return {.deadline = deadline, .kill_grace = limits.kill_grace, .stop = limits.stop};
}

// A run the agent ended, in the words of the tool's other failures; none for one that ended
// by itself.
std::optional<Error> ended_by_agent(const base::ProcessOutput& run, const std::string& tool,
                                    std::chrono::milliseconds deadline) {
  switch (run.ending) {
    case base::Ending::exited:
      return std::nullopt;
    case base::Ending::timed_out:
      return Error(tool + " timed out after " + base::duration_text(deadline));
    case base::Ending::stopped:
      return Error(tool + " interrupted: the agent is stopping");
  }
  return std::nullopt;
}

// lp for a job, said in the log once it has run lp_slow: a person sees what the queue waits for.
// lp's standard output ("request id is …"), which names the CUPS job.
Result<std::string> run_lp(const std::vector<std::string>& argv, const std::string& tool,
                           const std::string& printer_name, const Limits& limits) {
  base::RunLimits bounds = run_limits(limits.lp, limits);
  bounds.slow_after = limits.lp_slow;
  // The lambda refers to this call's arguments and limits, so it may only be called while
  // run_process is still running.
  bounds.on_slow = [&] {
    logging::get("queue").warn("{} на принтер '{}' не завершён за {}: очередь ждёт ответа CUPS",
                               tool, printer_name, base::duration_text(limits.lp_slow));
  };
  auto run = base::run_process(argv, base::Output::capture, bounds);
  if (!run) return std::unexpected(run.error());
  // Checked before success(): a run killed at its deadline is no success either, and would
  // otherwise be reported as "lp failed:" with whatever it had written to standard error.
  if (auto ended = ended_by_agent(*run, tool, limits.lp)) return std::unexpected(*ended);
  if (!run->success()) return fail(tool + " failed: " + base::decode_utf8_lossy(run->err));
  return base::decode_utf8_lossy(run->out);
}

// The default destination: what follows the first colon of "lpstat -d", if anything. Only a
// run that had to be ended is an error.
Result<std::optional<std::string>> default_destination(const Limits& limits) {
  auto run =
      base::run_process({"lpstat", "-d"}, base::Output::capture, run_limits(limits.lpstat, limits));
  if (run) {
    if (auto ended = ended_by_agent(*run, "lpstat -d", limits.lpstat))
      return std::unexpected(*ended);
  }
  // A tool that couldn't be started or exited with an error counts as "no default", so the
  // printers are still listed.
  if (!run || !run->success()) return std::nullopt;
  const std::string text = base::decode_utf8_lossy(run->out);
  // "system default destination: office" gives "office". Text without a colon, or with nothing but
  // white space after it, means there is no default.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view name = base::trim_white_space(std::string_view(text).substr(colon + 1));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

Result<std::vector<PrinterInfo>> list_printers(const Limits& limits) {
  auto listing =
      base::run_process({"lpstat", "-e"}, base::Output::capture, run_limits(limits.lpstat, limits));
  if (!listing) return std::unexpected(listing.error());
  if (auto ended = ended_by_agent(*listing, "lpstat -e", limits.lpstat))
    return std::unexpected(*ended);
  if (!listing->success()) return fail("lpstat -e failed");
  const std::string text = base::decode_utf8_lossy(listing->out);
  // Runs only after the listing has succeeded, so the two deadlines add up: with the default
  // limits the pair can take about 20 seconds, plus the time to end a run.
  auto found_default = default_destination(limits);
  if (!found_default) return std::unexpected(found_default.error());
  const std::optional<std::string>& default_name = *found_default;

  std::vector<PrinterInfo> printers;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    // Without a line feed find gives npos, and substr then takes the whole remainder, so an
    // unterminated last line still counts.
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view name = base::trim_white_space(line);
    if (name.empty()) continue;
    // The default is matched by its exact name. "a\nb\n" with default "b" gives a (false) and b
    // (true); a default that isn't among the names leaves no entry marked.
    printers.push_back({std::string(name), default_name && *default_name == name});
  }
  return printers;
}

Result<std::string> print_pdf(const std::string& printer_name, const std::filesystem::path& file,
                              const Limits& limits, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"lp", "-d", printer_name};
  // Each option becomes two arguments of its own, so a value with spaces stays in one piece.
  for (const auto& option : options) {
    argv.push_back("-o");
    argv.push_back(option);
  }
  argv.push_back(file.string());
  return run_lp(argv, "lp", printer_name, limits);
}

Result<std::string> print_raw(const std::string& printer_name, std::string_view bytes,
                              const Limits& limits) {
  // A fresh UUID in the name keeps print calls that overlap from sharing a staged file.
  const std::filesystem::path staged = temp_dir() / ("raw_print_" + new_uuid() + ".tmp");
  // Owner-only and never through an existing file or link: the document holds addresses.
  if (auto written = write_private_file(staged, bytes); !written) {
    // Nobody else cleans the temporary directory, so a half-written copy goes at once.
    ::unlink(staged.c_str());
    return std::unexpected(written.error());
  }

  // The result is held until the file is gone, so success and failure both clean up. The unlink
  // must stay after the run, because lp reads the file by its path.
  auto printed = print_raw_file(printer_name, staged, limits);
  ::unlink(staged.c_str());
  return printed;
}

// The file remains the caller's: it is not removed here, whatever the outcome.
Result<std::string> print_raw_file(const std::string& printer_name,
                                   const std::filesystem::path& file, const Limits& limits) {
  return run_lp({"lp", "-d", printer_name, "-o", "raw", file.string()}, "lp (raw)", printer_name,
                limits);
}

std::expected<PrinterChoice, NoPrinter> choose_printer(
    const std::string& profile, const std::map<std::string, std::string>& profiles,
    const ListPrinters& list_printers) {
  // The mapped name isn't checked against the printers CUPS knows; a wrong one shows up only when
  // lp runs.
  if (auto mapped = profiles.find(profile); mapped != profiles.end())
    return PrinterChoice{mapped->second, false};
  auto printers = list_printers();
  if (!printers)
    return std::unexpected(NoPrinter{NoPrinter::Reason::listing_failed, printers.error()});
  // Takes the first entry marked as default; an empty list ends as no_default, not as
  // listing_failed.
  auto fallback = std::ranges::find_if(*printers, &PrinterInfo::is_default);
  if (fallback == printers->end())
    return std::unexpected(NoPrinter{NoPrinter::Reason::no_default, {}});
  return PrinterChoice{fallback->name, true};
}

// An empty list gives "[]".
std::string printers_to_json(const std::vector<PrinterInfo>& printers) {
  ordered_json list = ordered_json::array();
  for (const auto& printer : printers)
    list.push_back({{"name", printer.name}, {"is_default", printer.is_default}});
  return dump_compact(list);
}

}  // namespace printer
