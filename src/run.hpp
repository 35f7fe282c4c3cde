#pragma once

// Picks a shell, installs the start-up hook and hands control to the shell; ends the process.
[[noreturn]] void run(int argc, char** argv);
