// Whether a tray host runs, and a watch that tells when one comes. Qt decides once per process,
// at the first tray icon made, whether to use a StatusNotifier host over D-Bus: an icon made
// before the host is there never appears. So the icon is made only once a host is there.
#pragma once

#include <xcb/xcb.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>

class QDBusServiceWatcher;
class QSocketNotifier;

class TrayHostWatch : public QObject {
  Q_OBJECT

 public:
  // `found` is called once, on the main thread, when a host appears; delete the watch with
  // deleteLater from there.
  explicit TrayHostWatch(std::function<void()> found);
  ~TrayHostWatch() override;

  // A StatusNotifierWatcher with a host registered on the session bus, or (X11) an owner of
  // the XEmbed tray selection.
  static bool present();

 private slots:
  void check();
  void read_x11_events();

 private:
  void listen_on_x11();

  std::function<void()> found_;
  std::unique_ptr<QDBusServiceWatcher> bus_watch_;
  // A connection of the watch's own listens on the root window for the XEmbed tray's MANAGER
  // message, so that the event mask of Qt's connection stays as Qt set it.
  xcb_connection_t* x11_ = nullptr;
  std::unique_ptr<QSocketNotifier> x11_events_;
  xcb_atom_t manager_ = XCB_NONE;
  xcb_atom_t tray_selection_ = XCB_NONE;
};
