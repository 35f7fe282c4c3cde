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

// Replaces path's content with bytes as one step: the bytes go to an owner-only temporary file
// beside it (".<name>.<uuid>.tmp"), flushed to disk, then renamed over it. A crash or a full
// disk leaves the old file whole; a failed attempt removes its temporary file.
Result<void> replace_private_file(const std::filesystem::path& path, std::string_view bytes);
// Removes the temporary files that replace_private_file leaves when it is killed midway.
void remove_stale_replacements(const std::filesystem::path& path);

// Creates the folder (and parents) owner-only; an existing folder is left as it is.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// A random (version 4) UUID in canonical lower-case text: staged file names and tokens.
std::string new_uuid();
