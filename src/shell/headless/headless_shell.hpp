// The shell without windows or tray: used when there is no display, and in tests of the
// whole program. Its main thread runs a plain task loop until exit() is called.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/app_dirs.hpp"
#include "shell.hpp"

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(Result<platform::AppDirs> dirs) : dirs_(std::move(dirs)) {}

  // Runs queued functions on the calling thread until exit(); returns the exit code.
  int run() override;

  Result<std::filesystem::path> config_dir() override { return dir(&platform::AppDirs::config); }
  Result<std::filesystem::path> cache_dir() override { return dir(&platform::AppDirs::cache); }
  Result<std::filesystem::path> log_dir() override { return dir(&platform::AppDirs::log); }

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

  void open_path(const std::filesystem::path& path) override;

 private:
  Result<std::filesystem::path> dir(std::filesystem::path platform::AppDirs::* member) const {
    if (!dirs_) return std::unexpected(dirs_.error());
    return (*dirs_).*member;
  }

  Result<platform::AppDirs> dirs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
};
