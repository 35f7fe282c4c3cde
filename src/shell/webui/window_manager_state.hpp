// What the X11 window manager says of a window (ICCCM's WM_STATE): a window it has mapped is in
// the normal state also while it sits on another workspace, where the window system never
// exposes it. Nothing on other platforms.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QWindow>
#include <functional>

// The window manager has mapped `window` (X11; false elsewhere).
bool mapped_by_window_manager(const QWindow& window);

// Tells `changed` whenever the window manager changes the state of one of this process's
// windows (X11; never elsewhere). Listens while it lives.
class WindowManagerStateWatch : public QAbstractNativeEventFilter {
 public:
  explicit WindowManagerStateWatch(std::function<void()> changed);
  ~WindowManagerStateWatch() override;
  WindowManagerStateWatch(const WindowManagerStateWatch&) = delete;
  WindowManagerStateWatch& operator=(const WindowManagerStateWatch&) = delete;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  std::function<void()> changed_;
  unsigned wm_state_ = 0;  // the atom; 0 off X11
};
