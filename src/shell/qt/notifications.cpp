#include "qt/notifications.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QImage>
#include <QVariantMap>

#include "build_config.hpp"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A service that does not answer within this is taken for none.
constexpr int kCallTimeoutMs = 5000;

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QDBusMessage call(const QString& method) {
  return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// The application's icon as the "image-data" hint (iiibiiay), so that it shows wherever the
// icon theme has no icon of ours.
QVariant icon_data() {
  const QImage image =
      QImage(QStringLiteral(":/icons/32x32.png")).convertToFormat(QImage::Format_RGBA8888);
  if (image.isNull()) return {};
  QDBusArgument data;
  data.beginStructure();
  data << image.width() << image.height() << static_cast<int>(image.bytesPerLine()) << true << 8
       << 4
       << QByteArray(reinterpret_cast<const char*>(image.constBits()),
                     static_cast<qsizetype>(image.sizeInBytes()));
  data.endStructure();
  return QVariant::fromValue(data);
}

}  // namespace

Notifications::Notifications(Clicked clicked, Unshown unshown)
    : clicked_(std::move(clicked)), unshown_(std::move(unshown)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Only the service's own signals: the bus delivers them from the name's owner alone.
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
              SLOT(action_invoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
              SLOT(notification_closed(uint, uint)));
}

Notifications::~Notifications() = default;

void Notifications::show(const Notice& notice) {
  if (!capabilities_) {
    before_capabilities_.push_back(notice);
    ask_capabilities();
    return;
  }
  // The oldest go first: a notification that old has long been dismissed.
  if (shown_.size() >= 64 && !shown_.begin()->second.waiting) shown_.erase(shown_.begin());
  Shown& shown = shown_[notice.id];
  if (shown.waiting) {
    shown.next = notice;
    shown.close_next = false;
    return;
  }
  send(notice);
}

void Notifications::close(std::uint64_t id) {
  std::erase_if(before_capabilities_, [id](const Notice& notice) { return notice.id == id; });
  auto it = shown_.find(id);
  if (it == shown_.end()) return;
  if (it->second.waiting) {
    it->second.next.reset();
    it->second.close_next = true;
    return;
  }
  if (it->second.server_id != 0) {
    QDBusMessage message = call(QStringLiteral("CloseNotification"));
    message << it->second.server_id;
    QDBusConnection::sessionBus().asyncCall(message, kCallTimeoutMs);
  }
  shown_.erase(it);
}

// Asked once; the body's markup depends on the answer. No service: every notice waiting is
// unshown, and asked again with the next one (a service may start later).
void Notifications::ask_capabilities() {
  if (asking_) return;
  asking_ = true;
  auto* watcher =
      new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(
                                      call(QStringLiteral("GetCapabilities")), kCallTimeoutMs),
                                  this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    asking_ = false;
    QDBusPendingReply<QStringList> reply = *watcher;
    std::vector<Notice> waiting = std::exchange(before_capabilities_, {});
    if (reply.isError()) {
      for (const auto& notice : waiting) unshown_(notice, reply.error().message().toStdString());
      return;
    }
    capabilities_ = reply.value();
    for (const auto& notice : waiting) show(notice);
  });
}

void Notifications::send(const Notice& notice) {
  Shown& shown = shown_[notice.id];
  shown.waiting = true;
  QString body = to_qstring(notice.body);
  // Where the service reads markup, the text is text: an error message's "<" or "&" is shown.
  if (capabilities_->contains(QStringLiteral("body-markup"))) body = body.toHtmlEscaped();
  QVariantMap hints{
      {QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(notice.lasting ? 2 : 1))},
      {QStringLiteral("desktop-entry"), to_qstring(build::app_identifier)},
  };
  if (QVariant icon = icon_data(); icon.isValid()) hints.insert(QStringLiteral("image-data"), icon);
  QDBusMessage message = call(QStringLiteral("Notify"));
  message << QStringLiteral("Print Agent") << shown.server_id << QString()
          << to_qstring(notice.title) << body
          << QStringList{QStringLiteral("default"), to_qstring(notice.action)} << hints
          << (notice.lasting ? 0 : -1);
  auto* watcher = new QDBusPendingCallWatcher(
      QDBusConnection::sessionBus().asyncCall(message, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, notice] {
    watcher->deleteLater();
    QDBusPendingReply<uint> reply = *watcher;
    if (reply.isError()) {
      sent(notice.id, notice, std::nullopt, reply.error().message());
    } else {
      sent(notice.id, notice, reply.value(), {});
    }
  });
}

void Notifications::sent(std::uint64_t id, const Notice& notice, std::optional<uint> server_id,
                         const QString& error) {
  auto it = shown_.find(id);
  if (it == shown_.end()) return;
  Shown& shown = it->second;
  shown.waiting = false;
  if (!server_id) {
    shown.server_id = 0;
    unshown_(notice, error.toStdString());
  } else {
    shown.server_id = *server_id;
  }
  if (shown.close_next) {
    close(id);
  } else if (shown.next) {
    const Notice next = *std::exchange(shown.next, std::nullopt);
    send(next);
  }
}

std::optional<std::uint64_t> Notifications::id_of(uint server_id) const {
  for (const auto& [id, shown] : shown_) {
    if (shown.server_id == server_id && server_id != 0) return id;
  }
  return std::nullopt;
}

void Notifications::action_invoked(uint server_id, const QString& action) {
  (void)action;  // "default" (a click on the notification) or its one button: the same
  if (auto id = id_of(server_id)) clicked_(*id);
}

// Dismissed, expired or closed: the next show of its id is a notification anew.
void Notifications::notification_closed(uint server_id, uint reason) {
  (void)reason;
  auto id = id_of(server_id);
  if (!id) return;
  Shown& shown = shown_[*id];
  if (shown.waiting) {
    shown.server_id = 0;
  } else {
    shown_.erase(*id);
  }
}
