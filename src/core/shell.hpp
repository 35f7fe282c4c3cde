// The application handle: everything the core needs of the desktop, and nothing more.
// Implemented by the desktop shell, the headless shell, and FakeShell in the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

// What the page commands act on (commands.hpp); the agent registers it while it runs.
struct CommandContext;

// The consent dialog of one pairing request; how it looks is the shell's business.
struct PairingDialog {
  std::uint64_t serial = 0;  // the request's number
  std::string app_name = {};
  std::optional<std::string> lang = std::nullopt;
};

struct TrayItem {
  std::string id;
  std::string label;
};

struct TrayMenu {
  std::vector<TrayItem> items;
};

// A desktop notification. Shown again with the same id, it takes the place of the earlier one.
struct Notice {
  std::uint64_t id = 0;
  std::string title = {};
  std::string body = {};
  std::string action = {};  // what a click does, in words ("Settings")
  bool lasting = false;     // stays until closed: a state that holds, not an event

  bool operator==(const Notice&) const = default;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Per-user application directories (configuration, cache, logs, and the state the agent
  // keeps between runs that is not settings: its job history).
  virtual Result<std::filesystem::path> config_dir() = 0;
  virtual Result<std::filesystem::path> cache_dir() = 0;
  virtual Result<std::filesystem::path> log_dir() = 0;
  virtual Result<std::filesystem::path> state_dir() = 0;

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

  // Windows, by what the user is to see. Main thread only.
  // Shows the settings window and gives it the focus. Fails (with why) where there is none.
  virtual Result<void> show_settings() = 0;
  // Shows the consent dialog for this pairing request, in place of any other one. The page's
  // answer reaches the agent as the pair_confirm command; `answer` is called (main thread) only
  // when the dialog can't be shown or goes away unanswered (its process ended), with false.
  virtual void ask_pairing(const PairingDialog& dialog, std::function<void(bool)> answer) = 0;
  // Closes the consent dialog, if one is shown; its request is no longer asked.
  virtual void close_pairing() = 0;

  // The tray icon "main". create_tray fails with "No default icon found" when the application
  // has no icon. Menu clicks arrive as item ids on the main thread.
  virtual Result<void> create_tray(const TrayMenu& menu,
                                   std::function<void(const std::string& id)> on_click) = 0;
  // Replaces the tray's menu; a shell without a tray does nothing and succeeds.
  virtual Result<void> set_tray_menu(const TrayMenu& menu) = 0;
  // The text shown when the pointer rests on the tray icon; any thread. Without a tray, nothing.
  virtual void set_tray_tooltip(const std::string& text) { (void)text; }
  // Marks the tray icon as needing attention, or takes the mark off; any thread. Where the
  // desktop's tray can't show it, nothing.
  virtual void set_tray_attention(bool attention) { (void)attention; }

  // A desktop notification, or one put in place of the notification with the same id; any
  // thread. on_click runs on the main thread when the merchant clicks it. Where the desktop has
  // no notification service, the log says it.
  virtual void show_notice(const Notice& notice, std::function<void()> on_click) {
    (void)notice;
    (void)on_click;
  }
  // Takes the notification with this id away, if it is shown; any thread.
  virtual void close_notice(std::uint64_t id) { (void)id; }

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
