/*
 * Watches the installed program's file and asks for a restart once it has been replaced and the
 * agent is idle. watch_program compares the file's identity with the last one it dealt with, asks
 * a changed file for its version, and keeps the planned restart until is_quiet agrees. A file that
 * is missing or gives no usable version is refused once, and the running agent goes on.
 */
#include "update/program_watch.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/process.hpp"
#include "base/sleep.hpp"
#include "logging.hpp"

namespace update {

// A file is told apart by device, inode and modification time: one renamed into place normally has
// another inode, and one rewritten in place has a new time. stat follows symbolic links, so a link
// pointed at another file counts as a change too.
Result<ProgramFile> identify(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  // The time is folded into nanoseconds: 5 s and 20 ns give 5000000020.
  return ProgramFile{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool is_quiet(const Activity& activity) {
  return activity.unfinished_jobs == 0 && !activity.window_open && !activity.pairing_waiting;
}

// Takes the last word of the first line: "Print Agent 1.4.0\n" gives "1.4.0".
Result<std::string> parse_version(std::string_view output) {
  const std::string_view line = output.substr(0, output.find('\n'));
  const auto end = line.find_last_not_of(" \t\r");
  if (end == std::string_view::npos) return fail("it printed no version");
  const auto start = line.find_last_of(" \t", end);
  // For a line of one word start is npos, and npos + 1 wraps to 0, so the length comes out as end
  // + 1: "1.4.0" has end 4 and length 5.
  const std::string_view word =
      line.substr(start == std::string_view::npos ? 0 : start + 1, end + 1 - (start + 1));
  // Must begin with a digit, so an error text ending in "found" is refused.
  const bool plausible =
      word.size() <= 64 && word.find_first_of("0123456789") == 0 &&
      word.find_first_not_of(
          "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+~-") ==
          std::string_view::npos;
  if (!plausible) return fail("it printed no version: \"" + std::string(line) + "\"");
  return std::string(word);
}

Result<std::string> program_version(const std::filesystem::path& program,
                                    const std::stop_token& stop) {
  auto ran = base::run_process({program.string(), "--version"}, base::Output::capture,
                               {.deadline = std::chrono::seconds(10), .stop = stop});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success()) return fail("its --version failed");
  return parse_version(ran->out);
}

void watch_program(WatchOptions options, std::stop_token stop) {
  if (options.program.empty()) return;
  if (!options.identify) options.identify = identify;
  if (!options.version_of) options.version_of = program_version;
  auto& log = logging::get("update");

  // What the path held when last looked at and dealt with: the running program at first, later
  // a replacement that was refused (nothing: missing). A change from it is looked at once.
  std::optional<ProgramFile> seen;
  // The running program is the preferred baseline, so a replacement made before the watch began
  // shows up as a change in the first round.
  if (auto running = options.identify(options.running)) {
    seen = *running;
  } else if (auto installed = options.identify(options.program)) {
    seen = *installed;
  } else {
    log.warn("Updates: not watching {} for a new version: {}", options.program.string(),
             installed.error().full());
    return;
  }
  // A plain record and a flag rather than an optional: GCC 14 warns of its strings as maybe
  // uninitialised.
  Restart planned;
  bool is_planned = false;
  const auto refuse = [&](const std::string& why) {
    is_planned = false;
    log.warn("Updates: cannot restart into the new {} ({}); this agent ({}) goes on",
             options.program.string(), why, options.version);
  };

  while (base::sleep_for(is_planned ? options.quiet_interval : options.interval, stop)) {
    auto now = options.identify(options.program);
    const std::optional<ProgramFile> file = now ? std::optional(*now) : std::nullopt;
    if (file != seen) {
      // Recorded before the version is asked, so a refused file is not run and logged again each
      // round; just another change brings a new look.
      seen = file;
      is_planned = false;
      if (!file) {
        refuse(now.error().message);
        continue;
      }
      auto version = options.version_of(options.program, stop);
      // A stop can cut the version query short, so it is checked before a failure is logged as a
      // refusal.
      if (stop.stop_requested()) return;
      if (!version) {
        refuse(version.error().message);
        continue;
      }
      planned = Restart{options.program, options.version, *version};
      is_planned = true;
    }
    // While the agent is busy the plan is kept, but the file is still compared each round, so a
    // further replacement drops the plan and is asked for its own version.
    if (!is_planned || !is_quiet(options.activity ? options.activity() : Activity{})) continue;
    log.info("Updates: Print Agent {} was replaced by {}; restarting into it", planned.old_version,
             planned.new_version);
    if (options.restart) options.restart(planned);
    return;
  }
}

}  // namespace update
