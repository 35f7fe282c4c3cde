#include "commands.hpp"

#include "config/settings.hpp"
#include "cups/job_outcome.hpp"
#include "cups/media.hpp"
#include "cups/printer_status.hpp"
#include "printer/printer.hpp"
#include "testprint/test_page.hpp"
#include "tray.hpp"

namespace {

std::unexpected<CommandError> invalid_args(std::string_view command, std::string_view key,
                                           std::string_view why) {
  return std::unexpected(CommandError{CommandFault::invalid_argument,
                                      "invalid args `" + std::string(key) + "` for command `" +
                                          std::string(command) + "`: " + std::string(why)});
}

std::unexpected<CommandError> failed(std::string text) {
  return std::unexpected(CommandError{CommandFault::failed, std::move(text)});
}

// The named argument, or nothing when it is missing (or there are no arguments at all).
const ordered_json* argument(const ordered_json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

CommandResult get_settings(CommandContext& state) {
  return config::settings_to_json(state.settings->snapshot());
}

CommandResult save_settings(Shell& app, CommandContext& state, const ordered_json& args) {
  const ordered_json* value = argument(args, "newSettings");
  if (value == nullptr)
    return invalid_args("save_settings", "newSettings", "missing required key newSettings");
  auto decoded = config::settings_from_json(*value);
  if (!decoded) return invalid_args("save_settings", "newSettings", decoded.error().message);
  // A page whose token field the user did not touch may hold a token from before a pairing:
  // with keepToken the agent's own token stays, whatever the page's copy says.
  const ordered_json* keep = argument(args, "keepToken");
  if (keep != nullptr && !keep->is_boolean())
    return invalid_args("save_settings", "keepToken", "invalid type: expected a boolean");
  const bool keep_token = keep != nullptr && keep->get<bool>();
  // After a save, a missing language means English, not the system's.
  const std::string tray_lang = decoded->lang.value_or("en");

  // Held across the file write and the tray rebuild, so overlapping saves end in one order
  // everywhere; memory changes only once the file holds the new record.
  auto settings = state.settings->write();
  if (keep_token) decoded->pair_token = settings->pair_token;
  if (auto saved = config::save_settings(app, *decoded); !saved)
    return failed(saved.error().message);
  *settings = std::move(*decoded);
  (void)update_tray_menu(app, tray_lang);  // a failed rebuild keeps the old menu
  return nullptr;
}

CommandResult get_system_printers(const CommandContext& state) {
  auto printers = printer::list_printers(state.cups);
  if (!printers) return failed(printers.error().message);
  ordered_json list = ordered_json::array();
  for (const auto& p : *printers) list.push_back({{"name", p.name}, {"is_default", p.is_default}});
  return list;
}

// The records as the local API gives them ("/printers/status", "/jobs"), so both read alike.
CommandResult get_printers_status(const CommandContext& state) {
  auto printers = cups::printer_statuses(std::chrono::seconds(5), state.cups.stop);
  if (!printers) return failed(printers.error().message);
  return ordered_json::parse(cups::printer_statuses_to_json(*printers))["printers"];
}

CommandResult get_recent_jobs(CommandContext& state) {
  std::vector<cups::JobRecord> jobs;
  if (state.history) jobs = state.history->list();
  if (jobs.size() > kRecentJobs) jobs.resize(kRecentJobs);
  return ordered_json::parse(cups::jobs_to_json(jobs))["jobs"];
}

CommandResult get_printer_media(CommandContext& state, const ordered_json& args) {
  const ordered_json* printer = argument(args, "printer");
  if (printer == nullptr)
    return invalid_args("get_printer_media", "printer", "missing required key printer");
  if (!printer->is_string() || printer->get_ref<const std::string&>().empty())
    return invalid_args("get_printer_media", "printer", "expected a printer name");
  auto media = cups::printer_media(printer->get<std::string>(), state.cups.lpstat, state.cups.stop);
  if (!media) return failed(media.error().message);
  return cups::printer_media_to_json(*media);
}

// A one-page test of a profile, through the queue like any job. The page sends what its form
// shows (printer, options), so a size can be tried before it is saved; what it leaves out comes
// from the saved settings.
CommandResult print_test_page(CommandContext& state, const ordered_json& args) {
  constexpr std::string_view command = "print_test_page";
  const ordered_json* profile_arg = argument(args, "profile");
  if (profile_arg == nullptr)
    return invalid_args(command, "profile", "missing required key profile");
  if (!profile_arg->is_string() || profile_arg->get_ref<const std::string&>().empty())
    return invalid_args(command, "profile", "expected a profile id");
  const std::string profile = profile_arg->get<std::string>();

  std::string format = "pdf";
  if (const ordered_json* value = argument(args, "format"); value && !value->is_null()) {
    if (!value->is_string() || (*value != "pdf" && *value != "zpl"))
      return invalid_args(command, "format", "expected \"pdf\" or \"zpl\"");
    format = value->get<std::string>();
  }
  std::string printer_name;
  if (const ordered_json* value = argument(args, "printer"); value && !value->is_null()) {
    if (!value->is_string()) return invalid_args(command, "printer", "expected a printer name");
    printer_name = value->get<std::string>();
  }

  const config::Settings saved = state.settings->snapshot();
  config::ProfileOptions options;
  if (const ordered_json* value = argument(args, "options"); value && !value->is_null()) {
    auto given = config::profile_options_from_json(profile, *value);
    if (!given) return invalid_args(command, "options", given.error().message);
    options = std::move(*given);
  } else if (auto found = saved.profile_options.find(profile);
             found != saved.profile_options.end()) {
    options = found->second;
  }

  if (printer_name.empty()) {
    auto chosen =
        printer::choose_printer(profile, saved.profiles, [&state] { return printer::list_printers(state.cups); });
    if (!chosen) {
      if (chosen.error().reason == printer::NoPrinter::Reason::listing_failed)
        return failed("Failed to query system printers: " + chosen.error().listing_error.full());
      return failed("Profile '" + profile + "' is not configured and no default printer found.");
    }
    printer_name = std::move(chosen->name);
  }

  queue::PrintJob job;
  if (format == "pdf") {
    std::optional<std::string> default_media;
    if (!options.media) {
      // Without a media option CUPS prints on the printer's default: draw the page at that size.
      if (auto media = cups::printer_media(printer_name, state.cups.lpstat, state.cups.stop))
        default_media = media->default_media;
    }
    job.data = testprint::test_page_pdf(testprint::pdf_test_page(profile, options, default_media));
    job.lp_options = config::lp_options(options);
  } else {
    job.data = testprint::test_label_zpl(testprint::zpl_test_page(profile, options));
  }
  job.printer_name = printer_name;
  job.format = format;
  job.decoded = true;
  if (state.history) {
    job.record = state.history->add(
        {.source = "test", .profile = profile, .printer = printer_name, .format = format});
  }
  const std::uint64_t record = job.record;
  if (!state.jobs || !state.jobs->send(std::move(job))) {
    if (record != 0) cups::record_failure(*state.history, record, "Failed to queue print job");
    return failed("Failed to queue print job");
  }
  return nullptr;
}

CommandResult pair_confirm(CommandContext& state, const ordered_json& args) {
  const ordered_json* value = argument(args, "confirmed");
  if (value == nullptr)
    return invalid_args("pair_confirm", "confirmed", "missing required key confirmed");
  if (!value->is_boolean())
    return invalid_args("pair_confirm", "confirmed", "invalid type: expected a boolean");
  pairing::pair_confirm(*state.pairing, value->get<bool>());
  return nullptr;
}

}  // namespace

CommandThread command_thread(std::string_view name) {
  return name == "pair_confirm" ? CommandThread::main : CommandThread::blocking;
}

CommandResult dispatch_command(Shell& app, std::string_view name, const ordered_json& args) {
  const bool known = name == "get_settings" || name == "save_settings" ||
                     name == "get_system_printers" || name == "pair_confirm" ||
                     name == "get_printers_status" || name == "get_recent_jobs" ||
                     name == "get_printer_media" || name == "print_test_page";
  if (!known)
    return std::unexpected(
        CommandError{CommandFault::not_found, "command " + std::string(name) + " not found"});

  // Registered by start-up before any page command is dispatched.
  auto state = app.managed();
  if (!state) return failed("The agent is still starting");

  if (name == "get_settings") return get_settings(*state);
  if (name == "save_settings") return save_settings(app, *state, args);
  if (name == "get_system_printers") return get_system_printers(*state);
  if (name == "get_printers_status") return get_printers_status(*state);
  if (name == "get_recent_jobs") return get_recent_jobs(*state);
  if (name == "get_printer_media") return get_printer_media(*state, args);
  if (name == "print_test_page") return print_test_page(*state, args);
  return pair_confirm(*state, args);
}
