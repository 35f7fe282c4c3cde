// The shell on a desktop: the tray and the main thread's loop come from the Qt module (loaded
// at run time), the windows live in the window process. The agent's own process never maps the
// web engine, and a fault in it costs a window, never the queue, the poller or the API.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "desktop/page_commands.hpp"
#include "desktop/tray_host.hpp"
#include "desktop/ui_process.hpp"
#include "platform/dirs_shell.hpp"

class DesktopShell final : public platform::DirsShell {
 public:
  // `ui` names the window process's program (its arguments are added here).
  DesktopShell(std::unique_ptr<TrayHost> host, Result<platform::AppDirs> dirs,
               desktop::UiProcessOptions ui);
  ~DesktopShell() override;

  int run() override;

  void run_on_main_thread(std::function<void()> fn) override;
  void exit(int code) override;
  void when_loop_ends(std::function<void()> fn) override;
  void set_accessory_policy() override {}

  Result<void> show_settings() override;
  void ask_pairing(const PairingDialog& dialog, std::function<void(bool)> answer) override;
  void close_pairing() override;

  Result<void> create_tray(const TrayMenu& menu,
                           std::function<void(const std::string& id)> on_click) override;
  Result<void> set_tray_menu(const TrayMenu& menu) override;
  void set_tray_tooltip(const std::string& text) override;
  void set_tray_attention(bool attention) override;

  void open_path(const std::filesystem::path& path) override;

 private:
  void on_message(const nlohmann::json& message);
  void on_end(const desktop::UiEnd& end);
  void show_settings_without_tray();

  std::unique_ptr<TrayHost> host_;  // first made, last gone
  std::mutex exit_mutex_;
  std::optional<int> exit_code_;
  std::function<void()> loop_ended_;
  // Main thread: what answers the shown dialog's request if the dialog goes away.
  std::function<void(bool)> pairing_answer_;
  std::unique_ptr<PageCommands> commands_;
  std::unique_ptr<desktop::UiProcess> ui_;  // before the commands go: it calls them
};

// The desktop shell, with the Qt module from beside the program or from the installed
// library folder; an error (with why) when the module is missing or there is no usable display.
Result<std::unique_ptr<DesktopShell>> make_desktop_shell(Result<platform::AppDirs> dirs);
