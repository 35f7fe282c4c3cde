#pragma once

#include <filesystem>

namespace platform {

// Opens a folder or file in the system's file manager ("open" on macOS, "xdg-open" on Linux).
// Fire and forget: the outcome is not read; returns once the opener is on its own.
void open_path(const std::filesystem::path& path);

}  // namespace platform
