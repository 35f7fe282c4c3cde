// The shell on a desktop: the tray and the main thread's loop come from the Qt module (loaded
// at run time), the windows live in the window process. The agent's own process never maps the
// web engine, and a fault in it costs a window, never the queue, the poller or the API.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/page_commands.hpp"
#include "desktop/tray_host.hpp"
#include "desktop/ui_process.hpp"
#include "platform/dirs_shell.hpp"

// What a start shows when no tray host is there to hold the icon: the settings window once (a
// start by hand, or one that has never had its settings window), or nothing (a start at login).
// `--settings` shows it in any case.
enum class WindowAtStart { none_without_tray, settings_without_tray, settings };

class DesktopShell final : public platform::DirsShell {
 public:
  // `ui` names the window process's program (its arguments are added here).
  DesktopShell(std::unique_ptr<TrayHost> host, Result<platform::AppDirs> dirs,
               desktop::UiProcessOptions ui, std::string passed_over = {});
  ~DesktopShell() override;

  int run() override;

  // Before run().
  void set_window_at_start(WindowAtStart when) { window_at_start_ = when; }
  // Why a display of the session is not used (the other one is), or empty.
  const std::string& passed_over() const { return passed_over_; }

  void run_on_main_thread(std::function<void()> fn) override;
  void exit(int code) override;
  void when_loop_ends(std::function<void()> fn) override;
  void set_accessory_policy() override {}

  Result<void> show_settings() override;
  // Shows it, and tells `done` (any thread, once) when the window is on the screen, with
  // nullopt, or why it is not.
  void show_settings_then(std::function<void(std::optional<std::string> error)> done);
  void ask_pairing(const PairingDialog& dialog, std::function<void(bool)> answer) override;
  void close_pairing() override;
  // A window is shown or on its way; any thread.
  bool window_open() const { return ui_ && ui_->window_open(); }

  Result<void> create_tray(const TrayMenu& menu,
                           std::function<void(const std::string& id)> on_click) override;
  Result<void> set_tray_menu(const TrayMenu& menu) override;
  void set_tray_tooltip(const std::string& text) override;
  void set_tray_attention(bool attention) override;
  void show_notice(const Notice& notice, std::function<void()> on_click) override;
  void close_notice(std::uint64_t id) override;

  void open_path(const std::filesystem::path& path) override;

 private:
  void on_message(const nlohmann::json& message);
  void on_end(const desktop::UiEnd& end);
  void start_without_tray();
  void tell_shown(std::int64_t id, std::optional<std::string> error);

  std::unique_ptr<TrayHost> host_;  // first made, last gone
  std::string passed_over_;
  WindowAtStart window_at_start_ = WindowAtStart::settings_without_tray;
  // Shows of the settings window whose asker waits to hear that it is on the screen, by number.
  std::mutex shown_mutex_;
  std::int64_t last_show_ = 0;
  std::map<std::int64_t, std::function<void(std::optional<std::string>)>> waiting_shown_;
  std::mutex exit_mutex_;
  std::optional<int> exit_code_;
  std::function<void()> loop_ended_;
  // Main thread: what answers the shown dialog's request if the dialog goes away.
  std::function<void(bool)> pairing_answer_;
  // Main thread: what a click on each notice shown does, by its id.
  std::map<std::uint64_t, std::function<void()>> notice_clicks_;
  bool told_unshown_ = false;
  std::unique_ptr<PageCommands> commands_;
  std::unique_ptr<desktop::UiProcess> ui_;  // before the commands go: it calls them
};

// The desktop shell, with the Qt module from beside the program or from the installed
// library folder; an error (with why) when the module is missing or there is no usable display.
Result<std::unique_ptr<DesktopShell>> make_desktop_shell(Result<platform::AppDirs> dirs);
