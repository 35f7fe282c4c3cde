#include "fake_shell.hpp"

FakeShell::FakeShell(std::filesystem::path root)
    : config_path(root / "config" / "app"),
      cache_path(root / "cache" / "app"),
      log_path(root / "logs" / "app") {}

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

// The fake's main thread is whoever calls: the function runs at once, serialised.
void FakeShell::run_on_main_thread(std::function<void()> fn) {
  static std::recursive_mutex main_thread;
  std::lock_guard lock(main_thread);
  fn();
}

void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code = code;
  }
  changed_.notify_all();
}

int FakeShell::run() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return exit_code.has_value(); });
  return *exit_code;
}

bool FakeShell::exists(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows.contains(label);
}

Result<void> FakeShell::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    if (windows.contains(spec.label))
      return fail("a window labelled " + spec.label + " already exists");
    windows[spec.label] = Window{spec, spec.visible, spec.focused};
    created.push_back(spec);
  }
  changed_.notify_all();
  return {};
}

Result<void> FakeShell::show(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows.find(label);
  if (it == windows.end()) return fail("Window not found: " + label);
  it->second.visible = true;
  return {};
}

Result<void> FakeShell::hide(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows.find(label);
  if (it == windows.end()) return fail("Window not found: " + label);
  it->second.visible = false;
  return {};
}

Result<void> FakeShell::focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows.find(label);
  if (it == windows.end()) return fail("Window not found: " + label);
  it->second.focused = true;
  return {};
}

Result<void> FakeShell::close(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    if (windows.erase(label) == 0) return fail("Window not found: " + label);
    closed.push_back(label);
  }
  changed_.notify_all();
  return {};
}

void FakeShell::hide_on_close(const std::string& label) {
  std::lock_guard lock(mutex_);
  close_to_hide.push_back(label);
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
  if (before_set_tray_menu) before_set_tray_menu(menu);
  std::lock_guard lock(mutex_);
  if (fail_tray) return fail("tray menu failed");
  if (tray) tray = menu;
  return {};
}

void FakeShell::set_tray_tooltip(const std::string& text) {
  std::lock_guard lock(mutex_);
  tooltips.push_back(text);
}

void FakeShell::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened.push_back(path);
}

bool FakeShell::wait_for_window(const std::string& label, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return windows.contains(label); });
}

std::optional<TrayMenu> FakeShell::current_tray() {
  std::lock_guard lock(mutex_);
  return tray;
}
