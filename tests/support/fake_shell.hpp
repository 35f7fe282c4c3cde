// A Shell for tests: directories under a temporary folder, windows and tray as records, a
// main thread that runs tasks at once on the caller's thread (or queues them, on request),
// and a way for a test to "click" in a dialog.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "shell.hpp"

class FakeShell final : public Shell {
 public:
  explicit FakeShell(std::filesystem::path root);

  std::filesystem::path config_path, cache_path, log_path, state_path;
  bool dirs_fail = false;  // every directory lookup fails

  Result<std::filesystem::path> config_dir() override;
  Result<std::filesystem::path> cache_dir() override;
  Result<std::filesystem::path> log_dir() override;
  Result<std::filesystem::path> state_dir() override;

  // Waits until exit() is called and returns its code: the fake's main thread runs each task
  // at once on the caller's thread, so there is no loop to turn.
  int run() override;
  void run_on_main_thread(std::function<void()> fn) override;
  void exit(int code) override;
  void set_accessory_policy() override { accessory = true; }

  // The settings window is "main", the consent dialog "pair_dialog" (page and title as the
  // desktop shows them). Without `has_windows`, show_settings fails as the headless one does.
  Result<void> show_settings() override;
  void ask_pairing(const PairingDialog& dialog, std::function<void(bool)> answer) override;
  void close_pairing() override;
  bool exists(const std::string& label);

  Result<void> create_tray(const TrayMenu& menu,
                           std::function<void(const std::string&)> on_click) override;
  Result<void> set_tray_menu(const TrayMenu& menu) override;
  void set_tray_tooltip(const std::string& text) override;
  void set_tray_attention(bool attention) override;
  void show_notice(const Notice& notice, std::function<void()> on_click) override;
  void close_notice(std::uint64_t id) override;
  void open_path(const std::filesystem::path& path) override;

  // What happened, for assertions. Guarded by mutex().
  struct Window {
    std::string page, title;
    bool visible = false;
    bool focused = false;
  };
  std::mutex& mutex() { return mutex_; }
  std::map<std::string, Window> windows;
  std::vector<PairingDialog> asked;  // every ask_pairing, in order
  std::vector<std::string> closed;   // dialogs closed, in order
  std::function<void(bool)> answer;  // the shown dialog's: a test ends it unanswered with it
  bool has_windows = true;
  std::optional<TrayMenu> tray;
  std::function<void(const std::string&)> tray_click;
  std::vector<std::filesystem::path> opened;
  std::optional<int> exit_code;
  bool accessory = false;
  bool fail_tray = false;  // create_tray and set_tray_menu fail
  // Called at the start of every set_tray_menu, outside the lock; a test may hold a call here.
  std::function<void(const TrayMenu&)> before_set_tray_menu;
  std::vector<std::string> tooltips;  // every set_tray_tooltip, in order
  std::vector<bool> attention;        // every set_tray_attention, in order
  // Every show_notice and close_notice, in order (a close as a notice with only its id), and
  // the click of each notice shown.
  struct NoticeCall {
    bool close = false;
    Notice notice;
    bool operator==(const NoticeCall&) const = default;
  };
  std::vector<NoticeCall> notices;
  std::map<std::uint64_t, std::function<void()>> notice_clicks;

  // Waits until a window with this label exists (up to the limit); true if it does.
  bool wait_for_window(const std::string& label, std::chrono::milliseconds limit);
  std::optional<TrayMenu> current_tray();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};
