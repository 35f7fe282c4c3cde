// The agent's windows by label. Each one is a web view made by the plugin, which is loaded
// on the first window: until then the process holds no web engine at all. The main window is
// declared from the start but made on its first show, then only shown and hidden.
#pragma once

#include <QObject>
#include <QPluginLoader>
#include <QPointer>
#include <QWidget>
#include <map>
#include <set>
#include <string>

#include "qt/webui_api.hpp"
#include "shell.hpp"

class Windows {
 public:
  Windows(PageHost& host, WebUiOptions options);
  ~Windows();

  bool exists(const std::string& label);
  Result<void> create(const WindowSpec& spec);
  Result<void> show(const std::string& label);
  Result<void> hide(const std::string& label);
  Result<void> focus(const std::string& label);
  Result<void> close(const std::string& label);
  void hide_on_close(const std::string& label);

  // Deletes every window and the web profile; before the application object goes.
  void stop();

 private:
  class CloseToHide;

  Result<WebUi*> webui();
  QWidget* find(const std::string& label);
  Result<QWidget*> main_window();
  Result<QWidget*> make(const WindowSpec& spec);

  PageHost& host_;
  WebUiOptions options_;
  QPluginLoader loader_;
  WebUi* webui_ = nullptr;
  std::map<std::string, QPointer<QWidget>> open_;
  std::set<std::string> hide_on_close_;
  std::unique_ptr<CloseToHide> close_to_hide_;
};

// The main window: the settings page, declared at build time.
const WindowSpec& main_window_spec();
