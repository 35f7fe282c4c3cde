/*
 * Speaks both ends of the one-line JSON exchange between a second process and the running agent.
 * On the asking end, each command sends its request through ask_json, which sorts failures into
 * kinds, and turns the outcome into terminal text and an exit code. On the answering end,
 * agent_handler parses a line, picks a hook by the request's name and answers directly or from the
 * hook's callback. The hooks from agent_hooks post showing, answering and quitting to the shell's
 * main thread. A pairing's id travels out with its name and back with the decision, so the agent
 * can tell which request was meant.
 */
#include "control/control.hpp"

#include <unistd.h>

#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "base/text.hpp"
#include "commands.hpp"
#include "pairing/pairing.hpp"
#include "tray.hpp"

namespace control {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The longest name the agent puts on the line: with JSON's escapes it stays within the line limit.
constexpr std::size_t kAppNameBytes = 512;

// Without indentation dump() writes no line breaks, and those inside strings are escaped, so one
// value is always one line. The replace handler puts U+FFFD for invalid UTF-8, where the default
// would throw.
std::string line_of(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string failed(std::string_view error) { return line_of({{"ok", false}, {"error", error}}); }

// Why a request got no "ok": nobody listens, the agent could not be understood or reached, or
// the agent answered with an error.
struct AskError {
  // Callers branch on the kind: hand_over retries only no_agent and has its own text for
  // timed_out; refused means that the agent did answer.
  enum Kind { no_agent, unreachable, timed_out, refused } kind;
  std::string message;
};

// Success means an object whose "ok" is true, so callers may index the result without checking its
// type again.
std::expected<json, AskError> ask_json(const Ask& ask, const json& request) {
  auto line = ask(line_of(request));
  if (!line)
    return std::unexpected(AskError{line.error().no_agent    ? AskError::no_agent
                                    : line.error().timed_out ? AskError::timed_out
                                                             : AskError::unreachable,
                                    line.error().message});
  json answer = json::parse(*line, nullptr, false);
  // Unparsable text gives a discarded value, which is no object. Testing that first matters:
  // indexing a value of another type by key would throw.
  if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean())
    return std::unexpected(
        AskError{AskError::unreachable,
                 "The agent's answer is not understood: " + terminal_safe(*line, 80)});
  if (!answer["ok"].get<bool>()) {
    const json& error = answer.contains("error") ? answer["error"] : json();
    return std::unexpected(AskError{
        AskError::refused,
        terminal_safe(error.is_string() ? error.get<std::string>() : "no reason given", 300)});
  }
  return answer;
}

// True for C0 controls (line breaks and tabs among them), DEL, the C1 controls, and the
// bidirectional embeddings, overrides and isolates.
bool unsafe_on_terminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The first `bytes` bytes of text, not cutting a UTF-8 sequence in two.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // Steps back while the first byte left out is a continuation byte. For "aé" (61 C3 A9) and 2
  // bytes, A9 moves end to 1, C3 stops it there, and "a" remains.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string terminal_safe(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // Tested only while text remains, so exactly `limit` characters get no mark: with a limit of
    // 2, "ab" stays as it is and "abc" becomes "ab…".
    if (count == limit) return out + "…";
    const base::Utf8Sequence decoded = base::decode_utf8(text, i);
    if (!decoded.valid || unsafe_on_terminal(decoded.code)) {
      out += "\uFFFD";
      i += decoded.valid ? decoded.length : 1;  // one mark for each byte that does not decode
    } else {
      out.append(text.substr(i, decoded.length));
      i += decoded.length;
    }
  }
  return out;
}

int hand_over(const Ask& ask, bool display, std::ostream& err, std::chrono::milliseconds patience) {
  if (!display) {
    err << "print-agent: already runs for this user. To answer a pairing request from this "
           "terminal: print-agent --pairing\n";
    return 0;
  }
  // Patience covers only the wait for a listener; the time for the window itself is bounded by
  // `ask`.
  const auto give_up = Clock::now() + patience;
  for (;;) {
    auto shown = ask_json(ask, {{"request", "show"}});
    if (shown) {
      err << "print-agent: already runs for this user; its settings window is open.\n";
      return 0;
    }
    // The lock is held, so an agent runs: a moment ago it may not have been listening yet.
    if (shown.error().kind == AskError::no_agent && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Must come before the test below, which would also catch a timeout and report it as an agent
    // that does not answer.
    if (shown.error().kind == AskError::timed_out) {
      err << "print-agent: already runs for this user, but its settings window has not opened "
             "in time; its log may say why.\n";
      return 1;
    }
    if (shown.error().kind != AskError::refused) {
      err << "print-agent: already runs for this user, but does not answer: "
          << shown.error().message << "\n";
      return 1;
    }
    err << "print-agent: already runs for this user, but cannot show its settings window: "
        << shown.error().message << "\n";
    return 0;
  }
}

// The limit bounds the wait for the process to end, not the request before it.
int quit_agent(const Ask& ask, std::ostream& err, std::chrono::milliseconds limit) {
  auto asked = ask_json(ask, {{"request", "quit"}});
  if (!asked) {
    if (asked.error().kind == AskError::no_agent)
      err << "print-agent: no agent runs for this user.\n";
    else
      err << "print-agent: cannot ask the agent to quit: " << asked.error().message << "\n";
    return 1;
  }
  // Indexing a non-const object adds a missing key as null, so an answer without "pid" fails the
  // integer test below.
  const json& pid = (*asked)["pid"];
  if (!pid.is_number_integer() || pid.get<std::int64_t>() <= 0) {
    err << "print-agent: the agent's answer names no process to wait for.\n";
    return 1;
  }
  if (!platform::wait_for_process_end(static_cast<pid_t>(pid.get<std::int64_t>()), limit)) {
    err << "print-agent: the agent is stopping but has not ended within "
        << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
        << " s (it finishes the job it prints first).\n";
    return 1;
  }
  err << "print-agent: the agent has ended.\n";
  return 0;
}

int pairing_prompt(const Ask& ask, std::istream& in, std::ostream& out, std::ostream& err,
                   std::chrono::milliseconds poll) {
  std::optional<PendingPairing> pending;
  // The sleep is the loop's step, so the first request goes out at once and only repeats are
  // spaced by `poll`.
  for (bool told_to_wait = false;; std::this_thread::sleep_for(poll)) {
    auto answer = ask_json(ask, {{"request", "pairing"}});
    if (!answer) {
      if (answer.error().kind == AskError::no_agent)
        err << "print-agent: no agent runs for this user. Start it first (print-agent), then "
               "ask for the pairing in the web page.\n";
      else
        err << "print-agent: " << answer.error().message << "\n";
      return 1;
    }
    const json& found = (*answer)["pending"];
    // A null "pending" fails here and the loop goes on. Parsed non-negative integers count as
    // unsigned, so a negative id is passed over too.
    if (found.is_object() && found.contains("id") && found["id"].is_number_unsigned() &&
        found.contains("app_name") && found["app_name"].is_string()) {
      pending =
          PendingPairing{found["id"].get<std::uint64_t>(), found["app_name"].get<std::string>()};
      break;
    }
    if (!told_to_wait) {
      out << "No pairing request is waiting. Waiting for one from a web page (Ctrl-C to stop)...\n"
          << std::flush;
      told_to_wait = true;
    }
  }

  out << "\"" << terminal_safe(pending->app_name)
      << "\" asks to print on this computer without asking again.\n";
  bool allow = false;
  for (;;) {
    out << "Allow it? [y/n] " << std::flush;
    std::string reply;
    // End of input is not taken as a denial: nothing is sent, and the request stays open.
    if (!std::getline(in, reply)) {
      out << "\n";
      err << "print-agent: no answer given; the request waits for the dialog or its time limit.\n";
      return 1;
    }
    // Blanks go wherever they stand, so " Y\r" becomes "y" once lowercased. Any reply not listed
    // below, an empty one included, asks again.
    std::erase_if(reply, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
    for (auto& c : reply) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (reply == "y" || reply == "yes" || reply == "allow") {
      allow = true;
      break;
    }
    if (reply == "n" || reply == "no" || reply == "deny") break;
  }

  auto sent = ask_json(ask, {{"request", "answer"}, {"id", pending->id}, {"allow", allow}});
  // Also reached when the request stopped waiting while the user was deciding: the agent then
  // answers with an error.
  if (!sent) {
    err << "print-agent: " << sent.error().message << "\n";
    return 1;
  }
  out << (allow ? "Allowed: the agent saves the pairing and answers the page (a failed save is in "
                  "its log).\n"
                : "Denied: the page was refused.\n");
  return 0;
}

platform::InstanceServer::Handler agent_handler(AgentHooks hooks) {
  return [hooks = std::move(hooks)](std::string line, platform::InstanceServer::Answer answer) {
    // A malformed line does not throw: it leaves `kind` empty and ends in "Unknown request".
    const json request = json::parse(line, nullptr, false);
    const std::string kind =
        request.is_object() && request.contains("request") && request["request"].is_string()
            ? request["request"].get<std::string>()
            : "";
    if (kind == "quit" && hooks.quit) {
      // The process id must go out before the stop begins, since the stop takes the control socket
      // down and quit_agent needs the id to wait.
      answer(line_of({{"ok", true}, {"pid", static_cast<std::int64_t>(::getpid())}}));
      hooks.quit();
    } else if (kind == "show") {
      // The callback holds its own copy of `answer`, as it may run after this handler has
      // returned.
      hooks.show_settings([answer](std::optional<std::string> error) {
        answer(error ? failed(*error) : line_of({{"ok", true}}));
      });
    } else if (kind == "pairing") {
      json pending = nullptr;
      if (auto found = hooks.pending_pairing()) {
        // Cut before escaping: a control character grows from one byte to six in JSON, so 512
        // bytes can become 3072 on the line.
        std::string name(utf8_prefix(found->app_name, kAppNameBytes));
        if (name.size() < found->app_name.size()) name += "…";
        pending = {{"id", found->id}, {"app_name", name}};
      }
      answer(line_of({{"ok", true}, {"pending", pending}}));
    } else if (kind == "answer" && request.contains("id") && request["id"].is_number_unsigned() &&
               request.contains("allow") && request["allow"].is_boolean()) {
      hooks.answer_pairing(
          request["id"].get<std::uint64_t>(), request["allow"].get<bool>(),
          [answer](bool delivered) {
            answer(delivered ? line_of({{"ok", true}})
                             : failed("That pairing request no longer waits: it was answered, "
                                      "replaced by a newer one, or timed out."));
          });
    } else {
      answer(failed("Unknown request"));
    }
  };
}

AgentHooks agent_hooks(Shell& app, ShowThen show_then) {
  // Looked up anew for each request. Null when the shell has no managed context; the hooks then
  // report nothing pending or an answer not delivered.
  auto agent_pairing = [](Shell& shell) -> std::shared_ptr<pairing::Pairing> {
    auto context = shell.managed();
    return context ? context->pairing : nullptr;
  };
  return {
      .show_settings =
          [&app, show_then](auto done) {
            // What the tray's "Settings" item does.
            app.run_on_main_thread([&app, show_then, done] {
              // Returns here because `done` now belongs to show_then; going on would call it a
              // second time.
              if (show_then) return show_then(done);
              auto shown = app.show_settings();
              done(shown ? std::nullopt : std::optional(shown.error().message));
            });
          },
      .pending_pairing = [&app, agent_pairing]() -> std::optional<PendingPairing> {
        // Runs on the caller's thread, unlike the other hooks, because the handler needs the
        // result as a return value.
        auto pairing = agent_pairing(app);
        if (!pairing) return std::nullopt;
        auto pending = pairing::pending_request(*pairing);
        if (!pending) return std::nullopt;
        return PendingPairing{pending->serial, std::move(pending->app_name)};
      },
      .answer_pairing =
          [&app, agent_pairing](std::uint64_t id, bool allow, auto done) {
            app.run_on_main_thread([&app, agent_pairing, id, allow, done] {
              auto pairing = agent_pairing(app);
              // Without a pairing the right side is skipped and `done` gets false, so the asking
              // process still hears back.
              done(pairing && pairing::pair_confirm_request(*pairing, id, allow));
            });
          },
      .quit = [&app] { app.run_on_main_thread([&app] { on_tray_click(app, "quit"); }); },
  };
}

}  // namespace control
