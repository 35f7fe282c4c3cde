#include "base/private_file.hpp"

#include <fcntl.h>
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
  if (::close(*fd) != 0 && written) written = std::unexpected(last_os_error());
  return written;
}

std::string new_uuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}
