// What the desktop shell needs of Qt: the main thread's event loop and the tray icon. Qt lives
// in a module of its own (src/shell/qt), loaded only when there is a display, so that the
// headless agent maps no Qt library at all. This header is the whole boundary: no Qt in it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell.hpp"

class TrayHost {
 public:
  virtual ~TrayHost() = default;

  // The event loop, until quit().
  virtual void run() = 0;
  // Any thread.
  virtual void quit() = 0;
  virtual void post(std::function<void()> fn) = 0;
  // Main thread: fn runs there once `delay` has passed, unless the loop has ended.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Main thread. False when the application has no icon. Without a tray host the icon is made
  // when one appears, however late.
  virtual bool create_tray(const TrayMenu& menu,
                           std::function<void(const std::string&)> on_click) = 0;
  virtual void set_menu(const TrayMenu& menu) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // The icon with or without its attention mark.
  virtual void set_attention(bool attention) = 0;
  // Whether a tray host shows the icon now.
  virtual bool tray_available() const = 0;
  // Main thread: fn runs there when the icon is made after a tray host has appeared.
  virtual void when_tray_appears(std::function<void()> fn) = 0;

  // Desktop notifications, through the session's notification service; no tray needed. Main
  // thread. A notice shown again with its id takes the place of the one shown before.
  virtual void show_notice(const Notice& notice) = 0;
  virtual void close_notice(std::uint64_t id) = 0;
  // Main thread, set once: `clicked` with a notice's id when the merchant clicks it, `unshown`
  // with a notice and why when the desktop could not show it (no notification service).
  virtual void on_notices(std::function<void(std::uint64_t id)> clicked,
                          std::function<void(const Notice&, const std::string& why)> unshown) = 0;

  // The Qt platform the application uses ("xcb", "wayland", or the user's own choice), for
  // the window process: it goes on the same display.
  virtual std::string platform() const = 0;
};

// The module's one entry point, found with dlsym. Makes the application object on the calling
// thread (which becomes the main thread), on the session's display that Qt can use; null when
// there is none. `why` says why a display of the session was passed over, or is empty.
using MakeTrayHost = TrayHost* (*)(std::string * why);
inline constexpr const char* kMakeTrayHostSymbol = "print_agent_make_tray_host";
