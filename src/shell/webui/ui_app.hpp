// The window process's side of the channel: reads the agent's requests (show the settings,
// ask a pairing, close the dialog, answers to page commands), carries the pages' commands to
// the agent, and tells it how many windows are visible. The channel's end is the process's end.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <memory>
#include <string>

#include "desktop/frames.hpp"
#include "page_host.hpp"
#include "web_profile.hpp"
#include "windows.hpp"

class UiApp final : public QObject, public PageHost {
 public:
  UiApp(int channel_fd, const QString& storage_path, const QString& cache_path);
  ~UiApp() override;

  void invoke(const QString& label, const QString& command, const QByteArray& args,
              Reply reply) override;

 private:
  void on_readable();
  void on_writable();
  void handle(const std::string& payload);
  void send(const QByteArray& json);
  void windows_changed();
  void report_visible();

  int fd_;
  QSocketNotifier readable_;
  QSocketNotifier writable_;
  ui_channel::FrameReader reader_;
  std::string outbox_;
  WebProfile profile_;
  SettingsWindow settings_;
  PairDialog dialog_;
  QHash<qint64, Reply> replies_;
  QList<qint64> shown_wanted_;
  qint64 last_id_ = 0;
  int reported_visible_ = -1;
  bool report_queued_ = false;
};
