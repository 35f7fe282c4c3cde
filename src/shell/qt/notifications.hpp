// Desktop notifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications): shown, replaced in place, closed, and their clicks. Works
// without a tray (GNOME has the service even where it has no tray).
#pragma once

#include <QObject>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell.hpp"

class Notifications : public QObject {
  Q_OBJECT

 public:
  using Clicked = std::function<void(std::uint64_t id)>;
  using Unshown = std::function<void(const Notice&, const std::string& why)>;

  Notifications(Clicked clicked, Unshown unshown);
  ~Notifications() override;

  // Main thread. A notice shown again with its id replaces the earlier one (replaces_id), or
  // comes anew once the merchant has dismissed that one.
  void show(const Notice& notice);
  void close(std::uint64_t id);

 private slots:
  void action_invoked(uint server_id, const QString& action);
  void notification_closed(uint server_id, uint reason);

 private:
  struct Shown {
    uint server_id = 0;    // the service's id; 0 while none is shown
    bool waiting = false;  // a Notify is on its way: what comes meanwhile waits for its answer
    std::optional<Notice> next;
    bool close_next = false;
  };

  void ask_capabilities();
  void send(const Notice& notice);
  void sent(std::uint64_t id, const Notice& notice, std::optional<uint> server_id,
            const QString& error);
  std::optional<std::uint64_t> id_of(uint server_id) const;

  Clicked clicked_;
  Unshown unshown_;
  std::map<std::uint64_t, Shown> shown_;
  // The service's capabilities, once asked; what is shown before then waits for them.
  std::optional<QStringList> capabilities_;
  bool asking_ = false;
  std::vector<Notice> before_capabilities_;
};
