// Whether a tray host runs, and a watch that tells when one comes. Qt decides once per process,
// at the first tray icon made, whether to use a StatusNotifier host over D-Bus: an icon made
// before the host is there never appears. So the icon is made only once a host is there.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

class QDBusServiceWatcher;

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

 private:
  std::function<void()> found_;
  std::unique_ptr<QDBusServiceWatcher> bus_watch_;
  QTimer x11_poll_;
};
