#include "base/error.hpp"

#include <cerrno>
#include <cstring>

std::string Error::full() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

Error os_error(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

Error last_os_error() { return os_error(errno); }
