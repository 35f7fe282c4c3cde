/*
 * Keeps one document in a file of its own: create() makes the folder and opens the file, append()
 * writes through the descriptor, finish() closes it and rename() moves it within its folder.
 * Descriptor and path are separate state, so a rename works before or after finish(). The
 * destructor unlinks whatever path is current.
 */
#include "queue/staged_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/private_file.hpp"

namespace queue {

Result<std::shared_ptr<StagedFile>> StagedFile::create(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  // An existing folder is reused, with its mode left as it is.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
  std::string uuid = new_uuid();
  std::filesystem::path path = dir / uuid;
  // Owner-only and never through an existing file or link: the document holds addresses.
  auto fd = open_private_file(path);
  if (!fd) return std::unexpected(fd.error());
  return std::shared_ptr<StagedFile>(new StagedFile(std::move(path), std::move(uuid), *fd));
}

void StagedFile::clear_leftovers(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) std::filesystem::remove(entry.path(), ec);
  }
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

Result<void> StagedFile::append(std::string_view bytes) {
  auto written = write_all(fd_, bytes);
  // Grows only after a full write, so a failed append leaves size() unchanged.
  if (written) size_ += bytes.size();
  return written;
}

Result<void> StagedFile::finish() {
  const int fd = fd_;
  // Cleared before the close, so the destructor never closes the same number twice, even when this
  // close fails.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<void> StagedFile::rename(std::string_view prefix, std::string_view suffix) {
  // Built from the UUID rather than the current name, so a second rename does not stack prefixes.
  std::filesystem::path renamed =
      path_.parent_path() / (std::string(prefix) + uuid_ + std::string(suffix));
  if (::rename(path_.c_str(), renamed.c_str()) != 0) return std::unexpected(last_os_error());
  path_ = std::move(renamed);
  return {};
}

}  // namespace queue
