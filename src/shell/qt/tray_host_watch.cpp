#include "qt/tray_host_watch.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// The test Qt makes for its D-Bus tray.
bool status_notifier_host() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcher)) return false;
  QDBusInterface watcher(kWatcher, kWatcherPath, kWatcher, bus);
  return watcher.property("IsStatusNotifierHostRegistered").toBool();
}

bool x11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()),
      nullptr);
  const xcb_atom_t found = reply != nullptr ? reply->atom : XCB_NONE;
  std::free(reply);
  return found;
}

bool xembed_tray() {
  auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (native == nullptr) return false;
  xcb_connection_t* connection = native->connection();
  // The screen that DISPLAY names (":0.1" is screen 1).
  const char* display = std::getenv("DISPLAY");
  const char* dot = display != nullptr ? std::strrchr(display, '.') : nullptr;
  const char* colon = display != nullptr ? std::strrchr(display, ':') : nullptr;
  const int screen = dot != nullptr && colon != nullptr && dot > colon ? std::atoi(dot + 1) : 0;
  const xcb_atom_t selection = atom(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
  if (selection == XCB_NONE) return false;
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, selection), nullptr);
  const bool owned = owner != nullptr && owner->owner != XCB_NONE;
  std::free(owner);
  return owned;
}

}  // namespace

TrayHostWatch::TrayHostWatch(std::function<void()> found) : found_(std::move(found)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    // The watcher's name comes first; its host may register a moment later.
    bus_watch_ = std::make_unique<QDBusServiceWatcher>(kWatcher, bus,
                                                       QDBusServiceWatcher::WatchForRegistration);
    connect(bus_watch_.get(), &QDBusServiceWatcher::serviceRegistered, this, &TrayHostWatch::check);
    bus.connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"),
                this, SLOT(check()));
  }
  if (x11()) listen_on_x11();
  // A host that came between the caller's look and the listening above.
  QMetaObject::invokeMethod(this, &TrayHostWatch::check, Qt::QueuedConnection);
}

TrayHostWatch::~TrayHostWatch() {
  x11_events_.reset();
  if (x11_ != nullptr) xcb_disconnect(x11_);
}

bool TrayHostWatch::present() { return status_notifier_host() || (x11() && xembed_tray()); }

// An XEmbed tray host announces itself with a MANAGER client message to the root window's
// listeners for structure changes (the freedesktop system tray protocol); Qt listens only once
// it has a tray icon.
void TrayHostWatch::listen_on_x11() {
  int screen_number = 0;
  x11_ = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(x11_) != 0) {
    xcb_disconnect(x11_);
    x11_ = nullptr;
    return;
  }
  xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(x11_));
  for (int i = 0; i < screen_number && screen.rem > 0; ++i) xcb_screen_next(&screen);
  if (screen.rem == 0) return;
  manager_ = atom(x11_, "MANAGER");
  tray_selection_ = atom(x11_, "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(x11_, screen.data->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x11_);
  x11_events_ =
      std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(x11_), QSocketNotifier::Read);
  connect(x11_events_.get(), &QSocketNotifier::activated, this, &TrayHostWatch::read_x11_events);
}

void TrayHostWatch::read_x11_events() {
  bool announced = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(x11_)) {
    if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      announced = announced || (message->type == manager_ && message->format == 32 &&
                                message->data.data32[1] == tray_selection_);
    }
    std::free(event);
  }
  // A lost connection stays readable: no more listening on it.
  if (xcb_connection_has_error(x11_) != 0) x11_events_->setEnabled(false);
  if (announced) check();
}

void TrayHostWatch::check() {
  if (!found_ || !present()) return;
  if (x11_events_) x11_events_->setEnabled(false);
  // Once this slot has returned (the signal that called it may be the bus's).
  QMetaObject::invokeMethod(this, std::exchange(found_, nullptr), Qt::QueuedConnection);
}
