#include "commands.hpp"

#include "config/settings.hpp"
#include "cups/printer_status.hpp"
#include "printer/printer.hpp"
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
                     name == "get_printers_status" || name == "get_recent_jobs";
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
  return pair_confirm(*state, args);
}
