// The one way the agent starts a child process: found by bare name through PATH, no shell,
// empty standard input, and always waited for. posix_spawn keeps the start cheap however large
// the agent is (fork would copy its page tables).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace base {

struct ProcessOutput {
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  int wait_status = 0;

  // Exited normally with code 0; a signal or any other code is a failed run.
  bool success() const;
};

enum class Output {
  capture,  // both streams read completely into ProcessOutput
  discard,  // both go to /dev/null: for a child that leaves descendants holding them open
};

// argv[0] is the program name looked up through PATH. An error means the child could not be
// started (its text is the operating system's); otherwise the child has exited and both of its
// streams are closed.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  Output output = Output::capture);

}  // namespace base
