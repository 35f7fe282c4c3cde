#include "commands.hpp"

#include <array>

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

// One call of a command: the shell, the agent's state, the page's arguments and the command's
// own name (for its error texts).
struct Call {
  Shell& app;
  CommandContext& state;
  const ordered_json& args;
  std::string_view name;
};

struct Command {
  std::string_view name;
  CommandThread thread;
  CommandResult (*run)(const Call&);
};

CommandResult get_settings(const Call& call) {
  return config::settings_to_json(call.state.settings->snapshot());
}

CommandResult save_settings(const Call& call) {
  const ordered_json* value = argument(call.args, "newSettings");
  if (value == nullptr)
    return invalid_args(call.name, "newSettings", "missing required key newSettings");
  auto decoded = config::settings_from_json(*value);
  if (!decoded) return invalid_args(call.name, "newSettings", decoded.error().message);
  // A page whose token field the user did not touch may hold a token from before a pairing:
  // with keepToken the agent's own token stays, whatever the page's copy says.
  const ordered_json* keep = argument(call.args, "keepToken");
  if (keep != nullptr && !keep->is_boolean())
    return invalid_args(call.name, "keepToken", "invalid type: expected a boolean");
  const bool keep_token = keep != nullptr && keep->get<bool>();
  // Held across the file write and the tray rebuild, so overlapping saves end in one order
  // everywhere; memory changes only once the file holds the new record.
  auto settings = call.state.settings->write();
  if (keep_token) decoded->pair_token = settings->pair_token;
  // What the administrator locked stays: a page that tries to change it is told why.
  if (auto locked = config::locked_change(call.state.settings->policy(), *decoded))
    return failed(std::move(*locked));
  config::Settings file = settings.file_record(*decoded);
  if (auto saved = config::save_settings(call.app, file); !saved)
    return failed(saved.error().message);
  settings.saved(std::move(file));
  // After a save, a missing language means English, not the system's (the policy's, if it
  // gives one).
  (void)update_tray_menu(call.app,
                         settings->lang.value_or("en"));  // a failed rebuild keeps the old menu
  return nullptr;
}

// What the administrator's policy sets, and which of it is locked, for the settings window.
CommandResult get_policy(const Call& call) {
  return config::policy_to_json(call.state.settings->policy());
}

CommandResult get_system_printers(const Call& call) {
  auto printers = printer::list_printers(call.state.cups);
  if (!printers) return failed(printers.error().message);
  ordered_json list = ordered_json::array();
  for (const auto& p : *printers) list.push_back({{"name", p.name}, {"is_default", p.is_default}});
  return list;
}

// The records as the local API gives them ("/printers/status", "/jobs"), so both read alike.
CommandResult get_printers_status(const Call& call) {
  auto printers = cups::printer_statuses(std::chrono::seconds(5), call.state.cups.stop);
  if (!printers) return failed(printers.error().message);
  return ordered_json::parse(cups::printer_statuses_to_json(*printers))["printers"];
}

CommandResult get_recent_jobs(const Call& call) {
  std::vector<cups::JobRecord> jobs;
  if (call.state.history) jobs = call.state.history->list();
  if (jobs.size() > kRecentJobs) jobs.resize(kRecentJobs);
  return ordered_json::parse(cups::jobs_to_json(jobs))["jobs"];
}

CommandResult get_printer_media(const Call& call) {
  const ordered_json* printer = argument(call.args, "printer");
  if (printer == nullptr) return invalid_args(call.name, "printer", "missing required key printer");
  if (!printer->is_string() || printer->get_ref<const std::string&>().empty())
    return invalid_args(call.name, "printer", "expected a printer name");
  auto media = cups::printer_media(printer->get<std::string>(), call.state.cups.lpstat,
                                   call.state.cups.stop);
  if (!media) return failed(media.error().message);
  return cups::printer_media_to_json(*media);
}

// A one-page test of a profile, through the queue like any job. The page sends what its form
// shows (printer, options), so a size can be tried before it is saved; what it leaves out comes
// from the saved settings.
CommandResult print_test_page(const Call& call) {
  const std::string_view command = call.name;
  const ordered_json* profile_arg = argument(call.args, "profile");
  if (profile_arg == nullptr)
    return invalid_args(command, "profile", "missing required key profile");
  if (!profile_arg->is_string() || profile_arg->get_ref<const std::string&>().empty())
    return invalid_args(command, "profile", "expected a profile id");
  const std::string profile = profile_arg->get<std::string>();

  std::string format = "pdf";
  if (const ordered_json* value = argument(call.args, "format"); value && !value->is_null()) {
    if (!value->is_string() || (*value != "pdf" && *value != "zpl"))
      return invalid_args(command, "format", "expected \"pdf\" or \"zpl\"");
    format = value->get<std::string>();
  }
  std::string printer_name;
  if (const ordered_json* value = argument(call.args, "printer"); value && !value->is_null()) {
    if (!value->is_string()) return invalid_args(command, "printer", "expected a printer name");
    printer_name = value->get<std::string>();
  }

  const config::Settings saved = call.state.settings->snapshot();
  config::ProfileOptions options;
  if (const ordered_json* value = argument(call.args, "options"); value && !value->is_null()) {
    auto given = config::profile_options_from_json(profile, *value);
    if (!given) return invalid_args(command, "options", given.error().message);
    options = std::move(*given);
  } else if (auto found = saved.profile_options.find(profile);
             found != saved.profile_options.end()) {
    options = found->second;
  }

  if (printer_name.empty()) {
    auto chosen = printer::choose_printer(
        profile, saved.profiles, [&call] { return printer::list_printers(call.state.cups); });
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
      if (auto media =
              cups::printer_media(printer_name, call.state.cups.lpstat, call.state.cups.stop))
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
  if (call.state.history) {
    job.record = call.state.history->add(
        {.source = "test", .profile = profile, .printer = printer_name, .format = format});
  }
  const std::uint64_t record = job.record;
  if (!call.state.jobs || !call.state.jobs->send(std::move(job))) {
    if (record != 0) cups::record_failure(*call.state.history, record, "Failed to queue print job");
    return failed("Failed to queue print job");
  }
  return nullptr;
}

CommandResult get_cloud_status(const Call& call) {
  if (!call.state.cloud) return failed("The cloud link is not available");
  return poller::cloud_status_to_json(call.state.cloud->status());
}

// Returns at once: the poll runs on the loop's thread, and the page follows it through
// get_cloud_status while "checking" is true.
CommandResult check_cloud_now(const Call& call) {
  if (!call.state.cloud) return failed("The cloud link is not available");
  return poller::cloud_status_to_json(call.state.cloud->check_now());
}

CommandResult pair_confirm(const Call& call) {
  const ordered_json* value = argument(call.args, "confirmed");
  if (value == nullptr)
    return invalid_args(call.name, "confirmed", "missing required key confirmed");
  if (!value->is_boolean())
    return invalid_args(call.name, "confirmed", "invalid type: expected a boolean");
  pairing::pair_confirm(*call.state.pairing, value->get<bool>());
  return nullptr;
}

// Every command the pages may call, each name written here only.
constexpr std::array<Command, 11> kCommands{{
    {"get_settings", CommandThread::blocking, get_settings},
    {"get_policy", CommandThread::blocking, get_policy},
    {"save_settings", CommandThread::blocking, save_settings},
    {"get_system_printers", CommandThread::blocking, get_system_printers},
    {"pair_confirm", CommandThread::main, pair_confirm},
    {"get_printers_status", CommandThread::blocking, get_printers_status},
    {"get_recent_jobs", CommandThread::blocking, get_recent_jobs},
    {"get_printer_media", CommandThread::blocking, get_printer_media},
    {"print_test_page", CommandThread::blocking, print_test_page},
    {"get_cloud_status", CommandThread::blocking, get_cloud_status},
    {"check_cloud_now", CommandThread::blocking, check_cloud_now},
}};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

CommandThread command_thread(std::string_view name) {
  const Command* command = find_command(name);
  return command ? command->thread : CommandThread::blocking;
}

CommandResult dispatch_command(Shell& app, std::string_view name, const ordered_json& args) {
  const Command* command = find_command(name);
  if (command == nullptr)
    return std::unexpected(
        CommandError{CommandFault::not_found, "command " + std::string(name) + " not found"});

  // Registered by start-up before any page command is dispatched.
  auto state = app.managed();
  if (!state) return failed("The agent is still starting");
  return command->run(Call{app, *state, args, command->name});
}
