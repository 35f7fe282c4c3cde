// The commands that the embedded pages call: a name and one JSON object of arguments in, a JSON
// value or an error out. Knows nothing of the transport; a page bridge only forwards to it and
// turns the error into its own form in one place.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_strict.hpp"
#include "config/shared_settings.hpp"
#include "cups/job_history.hpp"
#include "pairing/pairing.hpp"
#include "poller/cloud_link.hpp"
#include "printer/printer.hpp"
#include "queue/job_queue.hpp"
#include "shell.hpp"

// What the commands act on: the shared settings, the pairing and the job history. The agent
// owns it and registers it with the shell (Shell::manage).
struct CommandContext {
  config::SharedSettingsPtr settings;
  std::shared_ptr<pairing::Pairing> pairing;
  std::shared_ptr<cups::JobHistory> history;  // none: no recent jobs
  // lpstat's deadline and the agent's stop: a stop ends a listing that waits on CUPS.
  printer::Limits cups{};
  std::optional<queue::JobSender> jobs{};      // where test prints go; none: they are refused
  std::shared_ptr<poller::CloudLink> cloud{};  // the poll loop's link; none: not told
};

// How many jobs get_recent_jobs gives, newest first.
inline constexpr std::size_t kRecentJobs = 20;

enum class CommandFault {
  not_found,         // no such command (names match exactly, case-sensitively)
  invalid_argument,  // an argument is missing or has the wrong shape
  failed,            // the command ran and failed; message is the error's text
};

struct CommandError {
  CommandFault fault;
  std::string message;
};

using CommandResult = std::expected<ordered_json, CommandError>;

// Where a command must run. pair_confirm runs on the main thread and never waits. The others
// block (the settings lock, the file write, lpstat) and belong on a blocking thread, never on
// the main thread: save_settings rebuilds the tray, which the shell carries out there.
enum class CommandThread { main, blocking };
CommandThread command_thread(std::string_view name);

// Runs the named command (the list is in commands.cpp: the settings, the printers and their
// readiness, the recent jobs, a printer's media sizes, a test print, the pairing's answer, the
// cloud link's state and its "check now").
// Finds the agent's CommandContext through app.managed().
CommandResult dispatch_command(Shell& app, std::string_view name, const ordered_json& args);
