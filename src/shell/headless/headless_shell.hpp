// The shell without windows or tray: used when there is no display, and in tests of the
// whole program. Its main thread runs a plain task loop until exit() is called.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/dirs_shell.hpp"

class HeadlessShell final : public platform::DirsShell {
 public:
  explicit HeadlessShell(Result<platform::AppDirs> dirs) : DirsShell(std::move(dirs)) {}

  // Runs queued functions on the calling thread until exit(); returns the exit code.
  int run() override;

  void run_on_main_thread(std::function<void()> fn) override;
  void exit(int code) override;
  void set_accessory_policy() override {}

  // There are no windows. A pairing request waits for the terminal (`--pairing`) instead.
  Result<void> show_settings() override { return fail("it runs without a display"); }
  void ask_pairing(const PairingDialog&, std::function<void(bool)>) override {}
  void close_pairing() override {}

  // No tray either: the agent runs without one.
  Result<void> create_tray(const TrayMenu&, std::function<void(const std::string&)>) override {
    return {};
  }
  Result<void> set_tray_menu(const TrayMenu&) override { return {}; }
  // Nor notifications: the log has them.
  void show_notice(const Notice& notice, std::function<void()> on_click) override;

  void open_path(const std::filesystem::path& path) override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
};
