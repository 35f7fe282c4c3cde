/*
 * Plays the desktop shell in memory: calls change plain fields that a test can inspect, and
 * callbacks are stored for the test to fire. One mutex guards the recorded windows, tray and
 * notices. Exit and the pairing dialog also signal a condition variable, on which run() and
 * wait_for_window() sleep.
 */
#include "fake_shell.hpp"

#include "pairing/pairing.hpp"

FakeShell::FakeShell(std::filesystem::path root)
    : config_path(root / "config" / "app"),
      cache_path(root / "cache" / "app"),
      log_path(root / "logs" / "app"),
      state_path(root / "state" / "app") {}

Result<std::filesystem::path> FakeShell::config_dir() {
  if (dirs_fail) return fail("No config directory");
  return config_path;
}
Result<std::filesystem::path> FakeShell::cache_dir() {
  if (dirs_fail) return fail("No cache directory");
  return cache_path;
}
Result<std::filesystem::path> FakeShell::log_dir() {
  if (dirs_fail) return fail("No log directory");
  return log_path;
}

Result<std::filesystem::path> FakeShell::state_dir() {
  if (dirs_fail) return fail("No state directory");
  return state_path;
}

// The fake's main thread is whoever calls: the function runs at once, serialised.
void FakeShell::run_on_main_thread(std::function<void()> fn) {
  // Static, so all instances share one main thread. Recursive, so a function may call
  // run_on_main_thread again from inside without deadlock.
  static std::recursive_mutex main_thread;
  std::lock_guard lock(main_thread);
  fn();
}

void FakeShell::exit(int code) {
  {
    // Set under the lock, so run() can't miss the wake-up between its check and its sleep.
    std::lock_guard lock(mutex_);
    exit_code = code;
  }
  changed_.notify_all();
}

int FakeShell::run() {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping, so an exit() that came first makes run() return at
  // once.
  changed_.wait(lock, [&] { return exit_code.has_value(); });
  return *exit_code;
}

bool FakeShell::exists(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows.contains(label);
}

Result<void> FakeShell::show_settings() {
  std::lock_guard lock(mutex_);
  if (!has_windows) return fail("it runs without a display");
  windows["main"] = Window{"index.html", "Print Agent", true, true};
  return {};
}

void FakeShell::ask_pairing(const PairingDialog& dialog, std::function<void(bool)> on_answer) {
  {
    std::lock_guard lock(mutex_);
    // A second request replaces the open dialog: the old one counts as closed and its callback is
    // dropped without being called. Two requests in a row leave two entries in asked and one in
    // closed.
    if (windows.erase("pair_dialog") != 0) closed.push_back("pair_dialog");
    windows["pair_dialog"] = Window{pairing::pair_dialog_page(dialog),
                                    pairing::pair_dialog_title(dialog.lang), true, true};
    asked.push_back(dialog);
    answer = std::move(on_answer);
  }
  changed_.notify_all();
}

void FakeShell::close_pairing() {
  {
    std::lock_guard lock(mutex_);
    // With no dialog open nothing is recorded, so closing twice adds one entry to closed.
    if (windows.erase("pair_dialog") == 0) return;
    closed.push_back("pair_dialog");
    answer = nullptr;
  }
  changed_.notify_all();
}

Result<void> FakeShell::create_tray(const TrayMenu& menu,
                                    std::function<void(const std::string&)> on_click) {
  std::lock_guard lock(mutex_);
  if (fail_tray) return fail("tray creation failed");
  tray = menu;
  tray_click = std::move(on_click);
  return {};
}

Result<void> FakeShell::set_tray_menu(const TrayMenu& menu) {
  // Called before the lock is taken, so the hook may block or use the fake's other methods.
  if (before_set_tray_menu) before_set_tray_menu(menu);
  std::lock_guard lock(mutex_);
  if (fail_tray) return fail("tray menu failed");
  // Before create_tray there is no menu to replace; the call still succeeds and leaves the tray
  // empty.
  if (tray) tray = menu;
  return {};
}

void FakeShell::set_tray_tooltip(const std::string& text) {
  std::lock_guard lock(mutex_);
  tooltips.push_back(text);
}

void FakeShell::set_tray_attention(bool on) {
  std::lock_guard lock(mutex_);
  attention.push_back(on);
}

void FakeShell::show_notice(const Notice& notice, std::function<void()> on_click) {
  std::lock_guard lock(mutex_);
  notices.push_back({false, notice});
  // Kept by id: showing the same id again replaces the callback, and close_notice leaves it in
  // place.
  notice_clicks[notice.id] = std::move(on_click);
}

void FakeShell::close_notice(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Closing is logged in the same list as showing, marked true and carrying just the id, so the
  // order of both can be checked.
  notices.push_back({true, Notice{.id = id}});
}

void FakeShell::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened.push_back(path);
}

bool FakeShell::wait_for_window(const std::string& label, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // True at once if the window is already there; at the limit the result is whatever the last
  // check finds.
  return changed_.wait_for(lock, limit, [&] { return windows.contains(label); });
}

std::optional<TrayMenu> FakeShell::current_tray() {
  std::lock_guard lock(mutex_);
  return tray;
}
