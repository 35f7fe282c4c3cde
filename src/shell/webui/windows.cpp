#include "windows.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWebEngineView>
#include <QWindow>

#include "web_profile.hpp"

namespace {

constexpr QSize kSettingsSize(800, 600);
constexpr QSize kDialogSize(380, 260);

// Tells `changed` when its window is shown or hidden; with `hide_on_close`, a close request
// hides the window and its page lives on.
class WindowWatch : public QObject {
 public:
  WindowWatch(QWidget* window, std::function<void()> changed, bool hide_on_close)
      : QObject(window), changed_(std::move(changed)), hide_on_close_(hide_on_close) {
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide ||
        event->type() == QEvent::Expose)
      changed_();
    if (!watched->isWidgetType()) return false;  // the native window: only its exposure
    if (event->type() == QEvent::Close && hide_on_close_) {
      event->ignore();
      static_cast<QWidget*>(watched)->hide();
      return true;
    }
    return false;
  }

 private:
  std::function<void()> changed_;
  bool hide_on_close_;
};

void raise_and_focus(QWidget* window) {
  window->raise();
  window->activateWindow();
}

}  // namespace

SettingsWindow::SettingsWindow(WebProfile& profile, std::function<void()> changed)
    : profile_(profile), changed_(std::move(changed)) {}

SettingsWindow::~SettingsWindow() { delete window_.data(); }

void SettingsWindow::show() {
  if (window_.isNull()) {
    QWidget* window = profile_.create_window(QStringLiteral("main"), QStringLiteral("index.html"));
    window->setWindowTitle(QStringLiteral("Print Agent"));
    window->resize(kSettingsSize);
    watch_ = new WindowWatch(window, changed_, true);
    window_ = window;
    exposure_watched_ = false;
  }
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  // On Wayland a shown window is on the screen only once the compositor has mapped it, which
  // its native window hears as an exposure.
  if (QWindow* handle = window_->windowHandle(); handle != nullptr && !exposure_watched_) {
    handle->installEventFilter(watch_);
    exposure_watched_ = true;
  }
  raise_and_focus(window_);
}

bool SettingsWindow::visible() const { return !window_.isNull() && window_->isVisible(); }

bool SettingsWindow::on_screen() const {
  return visible() && window_->windowHandle() != nullptr && window_->windowHandle()->isExposed();
}

PairDialog::PairDialog(WebProfile& profile, std::function<void()> changed)
    : profile_(profile), changed_(std::move(changed)) {}

PairDialog::~PairDialog() { delete window_.data(); }

void PairDialog::ask(const QString& page, const QString& title) {
  close();
  QWidget* window = profile_.create_window(QStringLiteral("pair_dialog"), page);
  window->setWindowTitle(title);
  window->setWindowFlag(Qt::FramelessWindowHint, true);
  window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  window->setFixedSize(kDialogSize);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(), kDialogSize);
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  window->setAttribute(Qt::WA_DeleteOnClose);
  new WindowWatch(window, changed_, false);
  QObject::connect(window, &QObject::destroyed, window, [changed = changed_] { changed(); });
  window_ = window;
  window->show();
  raise_and_focus(window);
}

void PairDialog::close() {
  QWidget* window = window_.data();
  if (window == nullptr) return;
  window_.clear();
  window->hide();
  window->deleteLater();
}

bool PairDialog::visible() const { return !window_.isNull() && window_->isVisible(); }
