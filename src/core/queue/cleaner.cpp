/*
 * Deletes aged regular files from the cache directory in passes, with a pause before each one. The
 * loop asks for the directory again on every pass, and both the clock and the age lookup come from
 * the options, so they can be replaced.
 */
#include "queue/cleaner.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "base/sleep.hpp"

namespace queue {

std::optional<FileTime> birth_time(const std::filesystem::path& path) {
  struct statx info{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0)
    return std::nullopt;
  // statx can succeed without supplying a birth time; only the returned mask tells.
  if ((info.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(info.stx_btime.tv_sec) +
                           std::chrono::nanoseconds(info.stx_btime.tv_nsec);
  return FileTime(std::chrono::duration_cast<FileTime::duration>(since_epoch));
}

void clean_cache_once(Shell& app, const CleanerOptions& options) {
  auto dir = app.cache_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return;
  // Read once, so all entries are measured against the same instant.
  const FileTime pass_time = options.now();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    std::error_code type_ec;
    if (!std::filesystem::is_regular_file(path, type_ec)) continue;  // follows a link to its target
    const std::optional<FileTime> created = options.birth_time(path);
    // Files of unknown age stay, as do those dated after the pass began, for instance once the
    // clock is set back.
    if (!created || *created > pass_time) continue;
    // At exactly 1800 seconds a file still stays. For a link, its own age counts and only the link
    // is removed.
    if (pass_time - *created > options.max_age) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
}

void run_cleaner(Shell& app, CleanerOptions options, std::stop_token stop) {
  if (!options.sleep) {
    options.sleep = [&stop](std::chrono::milliseconds pause) {
      return base::sleep_for(pause, stop);
    };
  }
  while (options.sleep(options.period) && !stop.stop_requested()) clean_cache_once(app, options);
}

}  // namespace queue
