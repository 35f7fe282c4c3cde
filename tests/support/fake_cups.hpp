// Stand-ins for lp and lpstat: shell scripts in a temporary folder put first on PATH. Each call
// is recorded (argv, what arrived on standard input, a copy of the file named by the last
// argument and its mode) and answers with scripted output, error text and exit code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

struct ToolReply {
  std::string out{};  // written to standard output
  std::string err{};  // written to standard error, after the output
  int exit_code = 0;
  int signal = 0;  // when non-zero the tool kills itself with this signal instead of exiting
  std::chrono::milliseconds delay{0};  // how long the tool runs before it answers
  bool ignore_term = false;            // SIGTERM does not end it (only SIGKILL does)
};

struct ToolCall {
  std::vector<std::string> argv;    // argv[0] is the tool's bare name
  std::string input;                // everything read from standard input
  std::optional<std::string> file;  // bytes of the file named by the last argument, if one existed
  std::optional<std::string> file_mode;  // its permission bits in octal, e.g. "600"
  // The descriptors the tool's shell held open as it started, and what each names.
  std::map<int, std::string> fds;
  pid_t pid = 0;  // the tool's shell, which leads the process group the agent started it in
};

class FakeCups {
 public:
  // lp and lpstat exist and succeed silently until told otherwise. PATH gets the fake folder
  // in front; the destructor restores it.
  FakeCups();
  ~FakeCups();
  FakeCups(const FakeCups&) = delete;
  FakeCups& operator=(const FakeCups&) = delete;

  // How every call of the tool answers.
  void reply(const std::string& tool, const ToolReply& reply);
  // How calls whose first argument is first_arg answer (e.g. "lpstat", "-d"); wins over the above.
  void reply(const std::string& tool, const std::string& first_arg, const ToolReply& reply);
  // The tool no longer exists in the fake folder.
  void remove(const std::string& tool);
  // PATH holds the fake folder only, so a removed tool isn't found anywhere else either.
  void isolate_path();

  // Every call so far, in the order they started.
  std::vector<ToolCall> calls() const;
  const std::filesystem::path& bin() const { return bin_; }

 private:
  void install(const std::string& tool);
  void write_reply(const std::filesystem::path& dir, const ToolReply& reply);

  TempDir dir_;
  std::filesystem::path bin_;
  std::optional<std::string> old_path_;
};

// True while any process of the group is alive (not a zombie): a child, or anything it started.
bool process_group_alive(pid_t group);
// For a test's cleanup: ends a group the agent left running on purpose.
void kill_process_group(pid_t group);
