// Saves the settings as the agent does (config::save_settings, a FakeShell under <root>), for
// the fault scripts. With a token: one save, then "SAVED" or "FAILED <text>". With "loop":
// saves "token-<n>" for n = 0, 1, ... and prints "SAVED <n>" once each save has returned,
// until it is killed. Each run first reads the settings, as the agent's start-up does. The profiles
// make the file a few kilobytes, so a kill can land mid-write.
//   settings_saver <root> <token>|loop
#include <cstdio>
#include <string>

#include "config/settings.hpp"
#include "fake_shell.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <root> <token>|loop\n", argv[0]);
    return 2;
  }
  FakeShell shell(argv[1]);
  (void)config::load_settings(shell);  // as the agent's start-up does
  config::Settings settings;
  for (int i = 0; i < 100; ++i)
    settings.profiles["profile_" + std::to_string(i)] =
        "Printer with a long name " + std::to_string(i);
  const std::string mode = argv[2];
  for (long n = 0;; ++n) {
    settings.pair_token = mode == "loop" ? "token-" + std::to_string(n) : mode;
    if (auto saved = config::save_settings(shell, settings); !saved) {
      std::printf("FAILED %s\n", saved.error().full().c_str());
      return 1;
    }
    if (mode != "loop") {
      std::printf("SAVED\n");
      return 0;
    }
    std::printf("SAVED %ld\n", n);
    std::fflush(stdout);
  }
}
