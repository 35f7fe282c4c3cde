#include "run.hpp"

int main() { run(); }
