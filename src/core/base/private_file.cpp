/*
 * Creates owner-only files and folders and replaces a file's content by way of a temporary one. A
 * replacement runs through write_private_file, which opens, writes, flushes and closes, and then
 * renames. The temporary name's prefix and suffix are shared with the clean-up, so both must
 * change together.
 */
#include "base/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>

Result<int> open_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  return fd;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      // A short write only moves the start forward; the loop sends the rest.
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return std::unexpected(last_os_error());
    }
  }
  return {};
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                bool sync) {
  auto fd = open_private_file(path);
  if (!fd) return std::unexpected(fd.error());
  Result<void> written = write_all(*fd, bytes);
  if (written && sync && ::fsync(*fd) != 0) written = std::unexpected(last_os_error());
  // Closes on every path, but an earlier error is the one kept. A failed close counts too, since
  // it can report a write that was lost.
  if (::close(*fd) != 0 && written) written = std::unexpected(last_os_error());
  return written;
}

namespace {

std::string replacement_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".";
}

constexpr std::string_view kReplacementSuffix = ".tmp";

}  // namespace

Result<void> replace_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // In the same folder because rename can't cross file systems.
  const std::filesystem::path temp = path.parent_path() / (replacement_prefix(path) + new_uuid() +
                                                           std::string(kReplacementSuffix));
  // Flushed before the rename, or a crash could leave the new name on incomplete data.
  auto written = write_private_file(temp, bytes, /*sync=*/true);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0)
    written = std::unexpected(last_os_error());
  if (!written) ::unlink(temp.c_str());
  return written;
}

void remove_stale_replacements(const std::filesystem::path& path) {
  const std::string prefix = replacement_prefix(path);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    // For jobs.json this matches .jobs.json.<uuid>.tmp. A replacement still in progress matches as
    // well, so none may be running for this path.
    if (name.starts_with(prefix) && name.ends_with(kReplacementSuffix))
      std::filesystem::remove(it->path(), ignored);
  }
}

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // The recursion ends at an existing folder, at the root, which is its own parent, or at a
  // relative name without a parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = create_private_dirs(dir.parent_path()); !r) return r;
  }
  // Someone else may create the folder between the check and mkdir; that is no failure.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
  return {};
}

std::string new_uuid() {
  // One generator per thread, so calls need no lock.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}
