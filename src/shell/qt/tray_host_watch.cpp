#include "qt/tray_host_watch.hpp"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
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

bool xembed_tray() {
  auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (native == nullptr) return false;
  xcb_connection_t* connection = native->connection();
  // The screen that DISPLAY names (":0.1" is screen 1).
  const char* display = std::getenv("DISPLAY");
  const char* dot = display != nullptr ? std::strrchr(display, '.') : nullptr;
  const char* colon = display != nullptr ? std::strrchr(display, ':') : nullptr;
  const int screen = dot != nullptr && colon != nullptr && dot > colon ? std::atoi(dot + 1) : 0;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()),
      nullptr);
  if (atom == nullptr) return false;
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
  const bool owned = owner != nullptr && owner->owner != XCB_NONE;
  std::free(owner);
  std::free(atom);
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
  // An XEmbed tray announces itself only to clients that listen on the root window, which Qt
  // does not do before it has a tray icon: asked once a second until one comes.
  if (x11()) {
    connect(&x11_poll_, &QTimer::timeout, this, &TrayHostWatch::check);
    x11_poll_.start(1000);
  }
}

TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::present() { return status_notifier_host() || (x11() && xembed_tray()); }

void TrayHostWatch::check() {
  if (!found_ || !present()) return;
  x11_poll_.stop();
  // Once this slot has returned (the signal that called it may be the bus's).
  QMetaObject::invokeMethod(this, std::exchange(found_, nullptr), Qt::QueuedConnection);
}
