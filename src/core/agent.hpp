// The start-up hook: what happens, in order, once the shell is up.
#pragma once

#include "base/error.hpp"
#include "shell.hpp"

// Runs once on the shell's main thread. An error ends the process (fatal start-up error).
Result<void> on_startup(const AppHandle& app);
