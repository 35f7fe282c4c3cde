/*
 * Tells from the X11 property WM_STATE whether the window manager shows a window in its normal
 * state, and calls back when that property changes. The query and the watch each look up the atom
 * on Qt's own connection; on another platform the query answers false and the watch stays idle.
 */
#include "window_manager_state.hpp"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>

namespace {

xcb_connection_t* x11_connection() {
  // Null when Qt runs on something other than X11, such as Wayland.
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t wm_state_atom(xcb_connection_t* connection) {
  constexpr const char* kName = "WM_STATE";
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(kName)), kName),
      nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
  // xcb hands over replies allocated with malloc, and free() accepts the null of a failed request.
  std::free(reply);
  return atom;
}

}  // namespace

// Waits for the X server's answer on each call. An absent property gives false, as does any state
// other than normal, such as iconic (3).
bool mapped_by_window_manager(const QWindow& window) {
  xcb_connection_t* connection = x11_connection();
  if (connection == nullptr) return false;
  const xcb_atom_t wm_state = wm_state_atom(connection);
  if (wm_state == XCB_NONE) return false;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, static_cast<xcb_window_t>(window.winId()), wm_state, wm_state,
                       0, 2),
      nullptr);
  constexpr uint32_t kNormalState = 1;
  // Format and length are checked before the value is read, since an absent property comes back as
  // a reply with format 0 and no data.
  const bool normal = reply != nullptr && reply->format == 32 &&
                      xcb_get_property_value_length(reply) >= 4 &&
                      *static_cast<const uint32_t*>(xcb_get_property_value(reply)) == kNormalState;
  std::free(reply);
  return normal;
}

WindowManagerStateWatch::WindowManagerStateWatch(std::function<void()> changed)
    : changed_(std::move(changed)) {
  xcb_connection_t* connection = x11_connection();
  if (connection == nullptr) return;
  wm_state_ = wm_state_atom(connection);
  if (wm_state_ != XCB_NONE) QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowManagerStateWatch::~WindowManagerStateWatch() {
  // The application object may already be gone, and its filter list with it.
  if (wm_state_ != XCB_NONE && QCoreApplication::instance() != nullptr)
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool WindowManagerStateWatch::nativeEventFilter(const QByteArray& type, void* message,
                                                qintptr* /*result*/) {
  if (type != QByteArrayLiteral("xcb_generic_event_t")) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The mask drops the top bit, which marks events sent by another client: 0x9c becomes 0x1c, a
  // property notify. The window isn't compared, so the callback must check the state of the one it
  // cares about.
  if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
      static_cast<const xcb_property_notify_event_t*>(message)->atom == wm_state_)
    changed_();
  // Lets Qt go on to process the event itself.
  return false;
}
