#pragma once

// Picks a shell, builds the Agent, hands control to the shell and stops the Agent once the
// shell's loop has ended; returns the process's exit status.
int run(int argc, char** argv);
