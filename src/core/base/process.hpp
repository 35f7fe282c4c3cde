// The one way the agent starts a child process: found by bare name through PATH, no shell,
// empty standard input, no descriptor of the agent's but standard output and error, and always
// waited for. posix_spawn keeps the start cheap however large the agent is (fork would copy its
// page tables). The child leads a process group of its own, so ending it ends what it started.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace base {

enum class Ending {
  exited,     // on its own (any status)
  timed_out,  // ended by the agent past its deadline
  stopped,    // ended by the agent because a stop was requested
};

struct ProcessOutput {
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  int wait_status = 0;
  Ending ending = Ending::exited;

  // Exited normally with code 0; a signal, any other code or an ending by the agent is a failed
  // run.
  bool success() const;
};

enum class Output {
  capture,  // both streams read completely into ProcessOutput
  discard,  // both go to /dev/null: for a child that leaves descendants holding them open
};

// How long a child may take. Ending it means SIGTERM to its process group, then SIGKILL after a
// grace, and reaping it; its streams are read no further.
struct RunLimits {
  // For the whole run, its output included. None: as long as it takes.
  std::optional<std::chrono::milliseconds> deadline{};
  std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
  // A requested stop leaves the child stop_grace to end on its own (a run nearly done is not
  // spoilt), then ends it with a short grace of its own.
  std::stop_token stop{};
  std::chrono::milliseconds stop_grace = std::chrono::seconds(1);
  std::chrono::milliseconds stop_kill_grace = std::chrono::milliseconds(250);
  // Called once, on the calling thread, when the child is still running after slow_after.
  std::chrono::milliseconds slow_after{0};
  std::function<void()> on_slow{};
};

// argv[0] is the program name looked up through PATH. An error means the child could not be
// started (its text is the operating system's); otherwise the child has exited and been reaped.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  Output output = Output::capture, const RunLimits& limits = {});

// "60 s" for whole seconds, else "1500 ms": the deadlines in failure texts.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace base
