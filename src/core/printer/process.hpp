// Runs a tool as a child process: found by bare name through PATH, no shell, empty standard
// input, both output streams read completely. posix_spawn keeps the start cheap however large
// the agent is (fork would copy its page tables).
#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace printer {

struct ProcessOutput {
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  int wait_status = 0;

  // Exited normally with code 0; a signal or any other code is a failed run.
  bool success() const;
};

// argv[0] is the program name looked up through PATH. An error means the child could not be
// started (its text is the operating system's); otherwise the child has exited and both of its
// streams are closed.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

}  // namespace printer
