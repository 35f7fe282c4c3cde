// The application handle: everything the core needs of the desktop, and nothing more.
// Implemented by the Qt shell, the headless shell, and FakeShell in the tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"

// What the page commands act on (commands.hpp); the agent registers it while it runs.
struct CommandContext;

struct WindowSpec {
  std::string label;
  std::string page;  // embedded page with its query, e.g. "pair.html?app_name=x"
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool centered = false;
  bool visible = true;
  bool focused = true;
};

struct TrayItem {
  std::string id;
  std::string label;
};

struct TrayMenu {
  std::vector<TrayItem> items;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Per-user application directories (configuration, cache, logs).
  virtual Result<std::filesystem::path> config_dir() = 0;
  virtual Result<std::filesystem::path> cache_dir() = 0;
  virtual Result<std::filesystem::path> log_dir() = 0;

  // The main loop, on the main thread: returns the exit code once exit() has been called.
  virtual int run() = 0;

  // Runs fn later on the main thread; returns at once. Functions still queued when the loop
  // ends are dropped without running.
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  // Ends run() with this code; any thread. A second call changes nothing.
  virtual void exit(int code) = 0;
  // fn runs on the main thread as soon as run()'s loop has ended, before the shell waits for any
  // work of its own (page commands in flight): the agent's stop begins there, so that none of
  // that work is left waiting on CUPS. A shell that waits for nothing may ignore it.
  virtual void when_loop_ends(std::function<void()> fn) { (void)fn; }

  // No Dock icon and no application menu; only the tray and windows.
  virtual void set_accessory_policy() = 0;

  // Windows by label. Main thread only.
  virtual bool exists(const std::string& label) = 0;
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> focus(const std::string& label) = 0;
  virtual Result<void> close(const std::string& label) = 0;
  // A close request on this window hides it instead.
  virtual void hide_on_close(const std::string& label) = 0;

  // The tray icon "main". create_tray fails with "No default icon found" when the application
  // has no icon. Menu clicks arrive as item ids on the main thread.
  virtual Result<void> create_tray(const TrayMenu& menu,
                                   std::function<void(const std::string& id)> on_click) = 0;
  // Replaces the tray's menu; a shell without a tray does nothing and succeeds.
  virtual Result<void> set_tray_menu(const TrayMenu& menu) = 0;
  // The text shown when the pointer rests on the tray icon; any thread. Without a tray, nothing.
  virtual void set_tray_tooltip(const std::string& text) { (void)text; }

  // Opens a folder or file with the system's handler; fire and forget.
  virtual void open_path(const std::filesystem::path& path) = 0;

  // The one managed object of the agent, looked up by the UI commands. Held weakly: the agent
  // owns it (and holds this shell), so the shell never keeps the agent's state alive.
  void manage(std::weak_ptr<CommandContext> context) {
    std::lock_guard lock(managed_mutex_);
    managed_ = std::move(context);
  }
  std::shared_ptr<CommandContext> managed() {
    std::lock_guard lock(managed_mutex_);
    return managed_.lock();
  }

 private:
  std::mutex managed_mutex_;
  std::weak_ptr<CommandContext> managed_;
};

using AppHandle = std::shared_ptr<Shell>;
