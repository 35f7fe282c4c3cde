// One agent per user, at both ends of the control socket: what a second start and
// `print-agent --pairing` ask, and what the running agent answers. One JSON object per line:
//   {"request":"show"}                           -> {"ok":true} | {"ok":false,"error":"..."}
//     (answered once the window is on the screen, or with why it is not)
//   {"request":"quit"}                           -> {"ok":true,"pid":N}, then the agent stops
//   {"request":"pairing"}                        -> {"ok":true,"pending":null |
//   {"id":N,"app_name":"..."}}
//   {"request":"answer","id":N,"allow":true}     -> {"ok":true} | {"ok":false,"error":"..."}
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/instance_socket.hpp"
#include "shell.hpp"

namespace control {

// Sends one request line to the running agent and returns its answer line.
using Ask =
    std::function<std::expected<std::string, platform::InstanceFailure>(std::string_view request)>;

// A second start while an agent runs. With a display it asks the agent to show its settings
// window (the first agent may still be starting: it retries for a moment) and waits for the
// window, as long as `ask` lets it, then says whether it opened; without, it says that the
// agent runs. Returns the exit code: 0 once the window is shown or the agent told why it is
// not, 1 when the running agent cannot be reached or its window did not come in time.
int hand_over(const Ask& ask, bool display, std::ostream& err,
              std::chrono::milliseconds patience = std::chrono::seconds(3));

// `print-agent --quit`: asks the running agent to stop as its tray's Quit does and waits up to
// `limit` for its process to end. Returns 0 once it has ended, 1 when none runs or it has not.
int quit_agent(const Ask& ask, std::ostream& err,
               std::chrono::milliseconds limit = std::chrono::seconds(75));

// `print-agent --pairing`: waits for a pairing request if none is pending, shows the name the
// page gave, asks allow or deny on the terminal and sends the answer. Returns the exit code:
// 0 once an answer was delivered, 1 when there is no agent, no answer, or the request is gone.
int pairing_prompt(const Ask& ask, std::istream& in, std::ostream& out, std::ostream& err,
                   std::chrono::milliseconds poll = std::chrono::milliseconds(500));

// Text from a web page made safe to print on a terminal: control characters (which could move
// the cursor or rewrite the prompt), bidirectional overrides and invalid UTF-8 become U+FFFD,
// and the text ends with "…" after `limit` characters.
std::string terminal_safe(std::string_view text, std::size_t limit = 200);

// The agent's side.
struct PendingPairing {
  std::uint64_t id = 0;
  std::string app_name;
};

struct AgentHooks {
  // Each is handed a function to call with its result (from any thread, exactly once).
  std::function<void(std::function<void(std::optional<std::string> error)>)> show_settings =
      nullptr;
  std::function<std::optional<PendingPairing>()> pending_pairing = nullptr;
  std::function<void(std::uint64_t id, bool allow, std::function<void(bool delivered)>)>
      answer_pairing = nullptr;
  // Begins the agent's stop; called after the answer has been given.
  std::function<void()> quit = nullptr;
};

// The handler for the running agent's InstanceServer.
platform::InstanceServer::Handler agent_handler(AgentHooks hooks);

// Shows the settings window and tells `done` once it is on the screen, or why not. Main thread.
using ShowThen = std::function<void(std::function<void(std::optional<std::string> error)> done)>;

// The hooks of a running agent: its settings window, its pairing through pair_confirm and its
// Quit, all on the shell's main thread, as the tray and the dialog do it. Without `show_then`
// the window counts as shown once the shell has taken the request.
// The shell outlives the control socket that calls these.
AgentHooks agent_hooks(Shell& app, ShowThen show_then = nullptr);

}  // namespace control
