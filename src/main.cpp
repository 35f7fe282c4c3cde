/*
 * Hands the command line to run() and returns its result as the process's exit status.
 */
#include "run.hpp"

int main(int argc, char** argv) { return run(argc, argv); }
