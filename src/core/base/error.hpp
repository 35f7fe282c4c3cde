// Failures are values: one human-readable text, plus the causes it wraps, if any.
#pragma once

#include <expected>
#include <string>
#include <vector>

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  Error() = default;
  explicit Error(std::string text, std::vector<std::string> wrapped = {})
      : message(std::move(text)), causes(std::move(wrapped)) {}

  // The "full diagnostic rendering": the text followed by its causes.
  std::string full() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

// "<system description> (os error N)", the form every operating-system failure takes.
Error os_error(int errnum);
// The same for the current errno.
Error last_os_error();
