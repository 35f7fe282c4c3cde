// Restarting into a replaced program: the process becomes the new program (same pid, same
// arguments), once the agent has stopped and closed its port and control socket.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace platform {

// The file this process runs, as installed (the path, not what it now holds).
Result<std::filesystem::path> running_program();

// The arguments for the new program: this start's, less any that opens a window or asks
// something, with "--minimized": a restart the user did not ask for shows nothing.
std::vector<std::string> restart_arguments(int argc, char** argv);

// Replaces this process with the program: returns only when that failed, with why. Every
// descriptor but the standard three is closed on the way, and no signal stays blocked.
Error exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace platform
