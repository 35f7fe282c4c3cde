#include "ui_app.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <cerrno>

UiApp::UiApp(int channel_fd, const QString& storage_path, const QString& cache_path)
    : fd_(channel_fd),
      readable_(channel_fd, QSocketNotifier::Read),
      writable_(channel_fd, QSocketNotifier::Write),
      profile_(*this, storage_path, cache_path),
      settings_(profile_, [this] { windows_changed(); }),
      dialog_(profile_, [this] { windows_changed(); }) {
  writable_.setEnabled(false);
  connect(&readable_, &QSocketNotifier::activated, this, [this] { on_readable(); });
  connect(&writable_, &QSocketNotifier::activated, this, [this] { on_writable(); });
  send(QJsonDocument(QJsonObject{{"ready", true}}).toJson(QJsonDocument::Compact));
}

UiApp::~UiApp() {
  // A dialog closed just now is still waiting to be deleted; it must go before the profile.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void UiApp::on_readable() {
  char buffer[16384];
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    // The agent closed the channel (idle, quit) or is gone: so is this process.
    readable_.setEnabled(false);
    QCoreApplication::quit();
    return;
  }
  reader_.append(buffer, static_cast<std::size_t>(got));
  while (auto payload = reader_.next()) handle(*payload);
  if (reader_.fault()) QCoreApplication::exit(2);
}

void UiApp::handle(const std::string& payload) {
  const QJsonObject message = QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
  if (message.value("show").toString() == QLatin1String("settings")) {
    // A numbered show is answered once the window is on the screen.
    if (message.contains("id")) shown_wanted_.append(message.value("id").toInteger());
    settings_.show();
    windows_changed();
  } else if (message.contains("pair")) {
    const QJsonObject pair = message.value("pair").toObject();
    dialog_.ask(pair.value("page").toString(), pair.value("title").toString());
  } else if (message.value("close").toString() == QLatin1String("pair")) {
    dialog_.close();
  } else if (message.contains("reply")) {
    const QJsonObject reply = message.value("reply").toObject();
    auto it = replies_.find(reply.value("id").toInteger());
    if (it == replies_.end()) return;
    const Reply answer = std::move(it.value());
    replies_.erase(it);
    answer(reply.value("ok").toBool(), reply.value("json").toString().toUtf8());
  }
}

void UiApp::invoke(const QString& label, const QString& command, const QByteArray& args,
                   Reply reply) {
  // The settings page asks for the start-at-login state once its language check is over (and
  // it did not reload for another language): its texts are final from here on.
  if (label == QLatin1String("main") && command == QLatin1String("plugin:autostart|is_enabled"))
    settings_.page_ready();
  const qint64 id = ++last_id_;
  replies_.insert(id, std::move(reply));
  send(QJsonDocument(QJsonObject{{"invoke", QJsonObject{{"id", id},
                                                        {"window", label},
                                                        {"command", command},
                                                        {"args", QString::fromUtf8(args)}}}})
           .toJson(QJsonDocument::Compact));
}

void UiApp::send(const QByteArray& json) {
  outbox_ += ui_channel::frame(std::string_view(json.constData(), json.size()));
  on_writable();
}

void UiApp::on_writable() {
  while (!outbox_.empty()) {
    const ssize_t sent = ::send(fd_, outbox_.data(), outbox_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) break;
    if (sent <= 0) {  // the agent is gone
      outbox_.clear();
      QCoreApplication::quit();
      break;
    }
    outbox_.erase(0, static_cast<std::size_t>(sent));
  }
  writable_.setEnabled(!outbox_.empty());
}

// Shown and hidden are told by events that come before the change is complete: counted once
// the event loop has moved on.
void UiApp::windows_changed() {
  if (report_queued_) return;
  report_queued_ = true;
  QTimer::singleShot(0, this, [this] {
    report_queued_ = false;
    report_visible();
  });
}

void UiApp::report_visible() {
  if (settings_.on_screen()) {
    for (const qint64 id : std::exchange(shown_wanted_, {}))
      send(QJsonDocument(QJsonObject{{"shown", id}}).toJson(QJsonDocument::Compact));
  }
  const int visible = (settings_.visible() ? 1 : 0) + (dialog_.visible() ? 1 : 0);
  if (visible == reported_visible_) return;
  reported_visible_ = visible;
  send(QJsonDocument(QJsonObject{{"visible", visible}}).toJson(QJsonDocument::Compact));
}
