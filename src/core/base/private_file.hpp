// New files that hold a secret or a customer's document: owner-only, and never written
// through a file or link that was already there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

// Creates path exclusively with mode 0600 and opens it for writing (close-on-exec): the
// descriptor is the caller's to close.
Result<int> open_private_file(const std::filesystem::path& path);
// Writes all of bytes to fd, through short writes and interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// Creates path exclusively with mode 0600 and writes all of bytes (then fsync when `sync`).
// On failure a partly written file stays; the caller decides what becomes of it.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                bool sync = false);

// A random (version 4) UUID in canonical lower-case text: staged file names and tokens.
std::string new_uuid();
