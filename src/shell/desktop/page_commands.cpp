/*
 * Routes a page's command to the thread it must run on and turns its outcome into one JSON reply.
 * The arguments are parsed first, then the name picks the path: start-at-login commands and those
 * not bound to the main thread become a job for the pool, the rest go through the post function.
 * Both paths end in the same answering helper.
 */
#include "desktop/page_commands.hpp"

#include <boost/asio/post.hpp>

#include "base/json_strict.hpp"
#include "commands.hpp"

namespace {

constexpr std::string_view kAutostartPrefix = "plugin:autostart|";
constexpr std::string_view kAutostartWindow = "main";

CommandResult error(CommandFault fault, std::string text) {
  return std::unexpected(CommandError{fault, std::move(text)});
}

// Under the administrator's policy, which the agent's settings hold.
CommandResult autostart_command(Shell& shell, const Result<platform::AutostartEntry>& entry,
                                std::string_view name) {
  // The caller has already matched the prefix, so the cut is in range: "plugin:autostart|enable"
  // leaves "enable".
  const std::string_view action = name.substr(kAutostartPrefix.size());
  // Refusing other actions here lets the last step read anything but "enable" as "disable".
  if (action != "is_enabled" && action != "enable" && action != "disable")
    return error(CommandFault::not_found, "command " + std::string(name) + " not found");
  if (!entry) return error(CommandFault::failed, entry.error().message);
  auto state = shell.managed();
  if (!state) return error(CommandFault::failed, "The agent is still starting");
  const config::Policy& policy = state->settings->policy();
  if (action == "is_enabled") {
    auto enabled = platform::autostart_shown(*entry, policy);
    if (!enabled) return error(CommandFault::failed, enabled.error().message);
    return *enabled;
  }
  auto done = platform::set_autostart(*entry, policy, action == "enable");
  if (!done) return error(CommandFault::failed, done.error().message);
  // Success without a value: the page gets ok with the JSON text null.
  return nullptr;
}

// The one place where a command's outcome becomes the page's answer.
void answer(const PageCommands::Reply& reply, const CommandResult& result) {
  if (result) {
    reply(true, dump_compact(*result));
  } else {
    // Wrapping the message in a JSON value quotes and escapes it; the fault kind is not passed on.
    reply(false, dump_compact(ordered_json(result.error().message)));
  }
}

}  // namespace

PageCommands::PageCommands(Shell& shell, Post post, Result<platform::AutostartEntry> autostart)
    : shell_(shell), post_(std::move(post)), autostart_(std::move(autostart)) {}

void PageCommands::invoke(const std::string& label, const std::string& command,
                          const std::string& args, Reply reply) {
  const std::string& name = command;
  auto parsed = parse_json_strict(args);
  if (!parsed) {
    answer(reply, error(CommandFault::invalid_argument,
                        "invalid args for command " + name + ": " + parsed.error().description));
    return;
  }

  std::function<CommandResult()> job;
  if (name.starts_with(kAutostartPrefix)) {
    // Checked before the action, so another window gets this refusal even for an unknown action.
    if (label != kAutostartWindow) {
      answer(reply,
             error(CommandFault::not_found, "command " + name + " not allowed on window " + label));
      return;
    }
    job = [this, name] { return autostart_command(shell_, autostart_, name); };
  } else if (command_thread(name) == CommandThread::main) {
    // The closure owns its copies, as the caller's strings may be gone when it runs.
    post_([this, name, args = std::move(*parsed), reply = std::move(reply)] {
      answer(reply, dispatch_command(shell_, name, args));
    });
    return;
  } else {
    job = [this, name, args = std::move(*parsed)] { return dispatch_command(shell_, name, args); };
  }

  boost::asio::post(
      pool_, [this, job = std::move(job), reply = std::move(reply)] { answer(reply, job()); });
}

// Joining also lets jobs still queued run; commands posted to the main thread are not waited for.
void PageCommands::stop() { pool_.join(); }
