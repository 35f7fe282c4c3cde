// One agent per user, at both ends of the control socket: what a second start and
// `print-agent --pairing` ask, and what the running agent answers. One JSON object per line:
//   {"request":"show"}                           -> {"ok":true} | {"ok":false,"error":"..."}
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
// window (the first agent may still be starting: it retries for a moment); without, it says
// that the agent runs. Returns the exit code: 0 once handed over or told, 1 when the running
// agent cannot be reached.
int hand_over(const Ask& ask, bool display, std::ostream& err,
              std::chrono::milliseconds patience = std::chrono::seconds(3));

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
  std::function<void(std::function<void(std::optional<std::string> error)>)> show_settings;
  std::function<std::optional<PendingPairing>()> pending_pairing;
  std::function<void(std::uint64_t id, bool allow, std::function<void(bool delivered)>)>
      answer_pairing;
};

// The handler for the running agent's InstanceServer.
platform::InstanceServer::Handler agent_handler(AgentHooks hooks);

// The hooks of a running agent: its settings window, and its pairing through pair_confirm,
// both on the shell's main thread, as the tray and the dialog do it.
// The shell outlives the control socket that calls these.
AgentHooks agent_hooks(Shell& app);

}  // namespace control
