#include "qt/tray_icon.hpp"

#include <QCursor>
#include <QEvent>
#include <QPainter>
#include <QPixmap>

#ifdef PRINT_AGENT_TEST_BUILD
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#endif

namespace {

// The icon with an amber dot, ringed in white, in its lower right corner: the tray's one sign that
// something needs the merchant (the tooltip says what).
QIcon with_attention_mark(const QIcon& icon) {
  QPixmap pixmap = icon.pixmap(QSize(64, 64));
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = pixmap.width() / pixmap.devicePixelRatio();
  const qreal ring = side * 0.07;
  const qreal dot = side * 0.46;
  painter.setPen(QPen(Qt::white, ring));
  painter.setBrush(QColor(0xd9, 0x77, 0x06));
  painter.drawEllipse(QRectF(side - dot - ring / 2, side - dot - ring / 2, dot, dot));
  painter.end();
  return QIcon(pixmap);
}

#ifdef PRINT_AGENT_TEST_BUILD
// Appends one JSON line to the probe file (the tests read the tray through it).
void probe(const QJsonObject& event) {
  if (!qEnvironmentVariableIsSet("PRINT_AGENT_TRAY_PROBE")) return;
  QFile file(qEnvironmentVariable("PRINT_AGENT_TRAY_PROBE"));
  if (file.open(QIODevice::Append))
    file.write(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
}

// Test builds only: the desktop tests read the menu as Qt drew it, because a tray menu's labels
// can't be read back from the X server. With PRINT_AGENT_TRAY_PROBE naming a file, every
// menu that is set or shown is appended to it as one JSON line: the labels, and once shown
// each item's rectangle on the screen, where the tests then click with xdotool.
class MenuProbe : public QObject {
 public:
  explicit MenuProbe(QMenu* menu) : QObject(menu), menu_(menu) {
    menu->installEventFilter(this);
    write(QStringLiteral("set"));
  }

  static void attach(QMenu* menu) {
    if (qEnvironmentVariableIsSet("PRINT_AGENT_TRAY_PROBE")) new MenuProbe(menu);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) write(QStringLiteral("shown"));
    if (event->type() == QEvent::Hide) write(QStringLiteral("hidden"));
    return false;
  }

 private:
  void write(const QString& what) {
    QJsonArray items;
    for (QAction* action : menu_->actions()) {
      QJsonObject item{{"id", action->data().toString()}, {"label", action->text()}};
      if (what == QLatin1String("shown")) {
        const QRect rect = menu_->actionGeometry(action);
        const QPoint origin = menu_->mapToGlobal(rect.topLeft());
        item.insert("x", origin.x());
        item.insert("y", origin.y());
        item.insert("width", rect.width());
        item.insert("height", rect.height());
      }
      items.append(item);
    }
    QFile file(qEnvironmentVariable("PRINT_AGENT_TRAY_PROBE"));
    if (!file.open(QIODevice::Append)) return;
    file.write(QJsonDocument(QJsonObject{{"event", what}, {"items", items}})
                   .toJson(QJsonDocument::Compact) +
               '\n');
  }

  QMenu* menu_;
};
#endif

}  // namespace

TrayIcon::TrayIcon(const QIcon& icon, OnClick on_click)
    : plain_(icon),
      marked_(with_attention_mark(icon)),
      icon_(icon),
      on_click_(std::move(on_click)) {
  // XEmbed trays report a left click only; it opens the menu too, as a right click does.
  connect(&icon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
          });
  icon_.show();
}

// A menu's D-Bus form (a StatusNotifierItem's) keeps one object per item that Qt deletes only
// when the item's action leaves the menu, not with the menu: emptied first, the menu takes
// them along.
TrayIcon::~TrayIcon() {
  icon_.hide();
  if (menu_) menu_->clear();
}

void TrayIcon::set_menu(const TrayMenu& menu) {
  auto next = std::make_unique<QMenu>();
  for (const TrayItem& item : menu.items) {
    QAction* action = next->addAction(QString::fromStdString(item.label));
    action->setData(QString::fromStdString(item.id));
    connect(action, &QAction::triggered, this, [this, id = item.id] { on_click_(id); });
  }
#ifdef PRINT_AGENT_TEST_BUILD
  MenuProbe::attach(next.get());
#endif
  icon_.setContextMenu(next.get());
  // The old menu may be the one whose click got us here: it goes once that click is handled.
  if (QMenu* old = menu_.release()) {
    QMetaObject::invokeMethod(
        this,
        [old] {
          old->clear();
          old->deleteLater();
        },
        Qt::QueuedConnection);
  }
  menu_ = std::move(next);
}

void TrayIcon::set_tooltip(const std::string& text) {
  icon_.setToolTip(QString::fromStdString(text));
#ifdef PRINT_AGENT_TEST_BUILD
  // The desktop tests read the tooltip as set: X can't be asked for it.
  if (qEnvironmentVariableIsSet("PRINT_AGENT_TRAY_PROBE")) {
    QFile file(qEnvironmentVariable("PRINT_AGENT_TRAY_PROBE"));
    if (file.open(QIODevice::Append)) {
      file.write(QJsonDocument(QJsonObject{{"event", "tooltip"}, {"text", icon_.toolTip()}})
                     .toJson(QJsonDocument::Compact) +
                 '\n');
    }
  }
#endif
}

void TrayIcon::set_attention(bool attention) {
  icon_.setIcon(attention ? marked_ : plain_);
#ifdef PRINT_AGENT_TEST_BUILD
  probe(QJsonObject{{"event", "attention"}, {"on", attention}});
#endif
}

bool TrayIcon::host_available() { return QSystemTrayIcon::isSystemTrayAvailable(); }
