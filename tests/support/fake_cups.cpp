/*
 * Puts generated shell scripts in front of the real print tools on PATH and talks to them through
 * files alone. A reply is a folder in which the presence of a file switches a behaviour on; the
 * script looks it up by tool and first argument on each call. What the script saw lands in a
 * folder per call, which calls() parses back. The process group helpers read /proc and don't
 * depend on the fake.
 */
#include "fake_cups.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Each call records into its own folder named by its start time in nanoseconds (fixed width,
// so names sort in time order); mktemp keeps concurrent calls apart.
constexpr const char* kScript = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
state='@STATE@'
tool='@TOOL@'
call=$(mktemp -d "$state/calls/$(date +%s%N).XXXXXX")
# What this shell holds open, listed by a child while the shell waits for it (written by find
# itself: a redirection would open descriptors in the shell).
find /proc/$$/fd -mindepth 1 -maxdepth 1 -fprintf "$call/fds.tmp" '%f %l\n'
mv "$call/fds.tmp" "$call/fds"
# Every record appears whole or not at all: the test reads the folder while the call runs.
put() { cat > "$call/$1.tmp" && mv "$call/$1.tmp" "$call/$1"; }
echo $$ | put pid
printf '%s\0' "$tool" "$@" | put argv
put input
last=
for arg; do last=$arg; done
if [ -n "$last" ] && [ -f "$last" ]; then
  stat -c %a "$last" | put mode
  put file < "$last"
fi
d="$state/replies/$tool"
if [ $# -gt 0 ] && [ -d "$state/replies/$tool@$1" ]; then d="$state/replies/$tool@$1"; fi
[ -f "$d/ignore_term" ] && trap '' TERM
[ -f "$d/delay" ] && sleep "$(cat "$d/delay")"
[ -f "$d/out" ] && cat "$d/out"
[ -f "$d/err" ] && cat "$d/err" >&2
[ -f "$d/signal" ] && kill -"$(cat "$d/signal")" $$
[ -f "$d/code" ] && exit "$(cat "$d/code")"
exit 0
)SH";

// The search resumes after the inserted text, so a replacement that contains the pattern isn't
// expanded again. The pattern must not be empty.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

FakeCups::FakeCups() : bin_(dir_ / "bin") {
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(dir_ / "calls");
  std::filesystem::create_directories(dir_ / "replies");
  install("lp");
  install("lpstat");
  if (const char* path = std::getenv("PATH")) old_path_ = path;
  // The colon is added only when there was a PATH: an empty entry would mean the current
  // directory.
  const std::string path = bin_.string() + (old_path_ ? ":" + *old_path_ : "");
  ::setenv("PATH", path.c_str(), 1);
}

FakeCups::~FakeCups() {
  if (old_path_) {
    ::setenv("PATH", old_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void FakeCups::install(const std::string& tool) {
  const auto path = bin_ / tool;
  // The folder's path ends up between single quotes in the script, so it must not contain one.
  write_file(path,
             replace_all(replace_all(kScript, "@STATE@", dir_.path().string()), "@TOOL@", tool));
  ::chmod(path.c_str(), 0755);
}

void FakeCups::write_reply(const std::filesystem::path& dir, const ToolReply& reply) {
  // Files left from an earlier reply, such as a delay or signal, would still take effect, so the
  // folder starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_file(dir / "out", reply.out);
  write_file(dir / "err", reply.err);
  write_file(dir / "code", std::to_string(reply.exit_code));
  // The code file is there as well, but the script sends the signal before it gets to the exit
  // code.
  if (reply.signal != 0) write_file(dir / "signal", std::to_string(reply.signal));
  if (reply.ignore_term) write_file(dir / "ignore_term", "");
  // Dividing by 1000.0 keeps fractions of a second: 800 ms is written as "0.800000" for sleep.
  if (reply.delay.count() > 0)
    write_file(dir / "delay", std::to_string(reply.delay.count() / 1000.0));
}

void FakeCups::reply(const std::string& tool, const ToolReply& reply) {
  write_reply(dir_ / "replies" / tool, reply);
}

void FakeCups::reply(const std::string& tool, const std::string& first_arg,
                     const ToolReply& reply) {
  write_reply(dir_ / "replies" / (tool + "@" + first_arg), reply);
}

void FakeCups::remove(const std::string& tool) { std::filesystem::remove(bin_ / tool); }

// The scripts set a PATH of their own, so they still find cat, mktemp and the rest.
void FakeCups::isolate_path() { ::setenv("PATH", bin_.c_str(), 1); }

std::vector<ToolCall> FakeCups::calls() const {
  std::vector<std::filesystem::path> dirs;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "calls"))
    dirs.push_back(entry.path());
  std::sort(dirs.begin(), dirs.end());
  std::vector<ToolCall> calls;
  for (const auto& dir : dirs) {
    ToolCall call;
    const std::string argv = read_file(dir / "argv");
    // Each argument ends with a NUL, the last included, and the loop relies on it. "lpstat\0-e\0"
    // is 10 bytes: the NULs at 6 and 9 give two arguments, and start becomes 10. Empty arguments
    // are kept.
    for (size_t start = 0; start < argv.size();) {
      const size_t end = argv.find('\0', start);
      call.argv.push_back(argv.substr(start, end - start));
      start = end + 1;
    }
    call.input = read_file(dir / "input");
    std::istringstream fds(read_file(dir / "fds"));
    for (std::string line; std::getline(fds, line);) {
      // Only the first blank separates number from target, so a target with blanks stays whole.
      const size_t blank = line.find(' ');
      call.fds[std::stoi(line.substr(0, blank))] = line.substr(blank + 1);
    }
    if (std::filesystem::exists(dir / "pid")) call.pid = std::stoi(read_file(dir / "pid"));
    // The script writes the mode before the file, so once the file is there its mode is too.
    if (std::filesystem::exists(dir / "file")) {
      call.file = read_file(dir / "file");
      std::string mode = read_file(dir / "mode");
      mode.erase(std::remove(mode.begin(), mode.end(), '\n'), mode.end());
      call.file_mode = mode;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

bool process_group_alive(pid_t group) {
  if (group <= 0) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; the line is then empty and the entry is
    // skipped below.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid pgrp ...: comm may hold blanks, so count from the last ')'.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // For "42 (a b) S 1 40" this leaves " S 1 40": state S, parent 1, group 40.
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z") return true;
  }
  return false;
}

void kill_process_group(pid_t group) {
  // A negative pid addresses the whole group. Without the check, 0 would kill the test's own
  // group.
  if (group > 0) ::kill(-group, SIGKILL);
}
