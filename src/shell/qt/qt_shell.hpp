// The desktop shell: a Qt application on the thread that makes it (the main thread), the tray
// icon, the windows and the page bridge. Qt Widgets only; the web engine comes in with the
// plugin when a window is first shown.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/app_dirs.hpp"
#include "shell.hpp"

class QApplication;
class QObject;
class TrayIcon;
class Windows;
class PageCommands;

class QtShell final : public Shell {
 public:
  explicit QtShell(Result<platform::AppDirs> dirs);
  ~QtShell() override;

  // The event loop, until exit(); returns the code given there.
  int run();

  Result<std::filesystem::path> config_dir() override { return dir(&platform::AppDirs::config); }
  Result<std::filesystem::path> cache_dir() override { return dir(&platform::AppDirs::cache); }
  Result<std::filesystem::path> log_dir() override { return dir(&platform::AppDirs::log); }

  void run_on_main_thread(std::function<void()> fn) override;
  void exit(int code) override;
  void when_loop_ends(std::function<void()> fn) override;
  void set_accessory_policy() override;

  bool exists(const std::string& label) override;
  Result<void> create_window(const WindowSpec& spec) override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<void> focus(const std::string& label) override;
  Result<void> close(const std::string& label) override;
  void hide_on_close(const std::string& label) override;

  Result<void> create_tray(const TrayMenu& menu,
                           std::function<void(const std::string& id)> on_click) override;
  Result<void> set_tray_menu(const TrayMenu& menu) override;
  void set_tray_tooltip(const std::string& text) override;

  void open_path(const std::filesystem::path& path) override;

 private:
  Result<std::filesystem::path> dir(std::filesystem::path platform::AppDirs::* member) const {
    if (!dirs_) return std::unexpected(dirs_.error());
    return (*dirs_).*member;
  }
  bool on_main_thread() const;
  void show_settings_without_tray();

  Result<platform::AppDirs> dirs_;
  std::unique_ptr<QApplication> app_;  // first made, last gone
  std::unique_ptr<QObject> main_;      // receives the functions posted to the main thread
  std::mutex exit_mutex_;
  std::function<void()> loop_ended_;
  std::optional<int> exit_code_;
  std::unique_ptr<PageCommands> commands_;
  std::unique_ptr<Windows> windows_;
  std::unique_ptr<TrayIcon> tray_;
};

// Call on the thread that is to be the main thread, before any other thread exists.
std::shared_ptr<QtShell> make_qt_shell(Result<platform::AppDirs> dirs);
