// The tray icon "main" and its menu. Qt finds the tray host itself: a StatusNotifier host over
// D-Bus, or an XEmbed tray on X11; with neither, the icon stays invisible.
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

#include "shell.hpp"

class TrayIcon : public QObject {
 public:
  using OnClick = std::function<void(const std::string& id)>;

  TrayIcon(const QIcon& icon, OnClick on_click);
  ~TrayIcon() override;

  // Replaces the menu whole. Main thread.
  void set_menu(const TrayMenu& menu);
  // Main thread.
  void set_tooltip(const std::string& text);
  // The icon with a mark in its corner while something needs the merchant. Main thread.
  void set_attention(bool attention);

  // Whether a tray host shows the icon now.
  static bool host_available();

 private:
  QIcon plain_;
  QIcon marked_;
  QSystemTrayIcon icon_;
  std::unique_ptr<QMenu> menu_;
  OnClick on_click_;
};
