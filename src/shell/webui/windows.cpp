#include "windows.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWebEngineView>
#include <QWindow>

#include "web_profile.hpp"

namespace {

constexpr QSize kSettingsSize(800, 600);
constexpr QSize kDialogSize(380, 260);
// How long a new window waits for its page after the page's load before it appears all the same
// (an agent slow to answer the settings page), and before that for the load itself.
constexpr int kAfterLoadCapMs = 2000;
constexpr int kLoadCapMs = 8000;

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

// Calls `ready` once the view's page is ready, or the caps have passed, whichever is first;
// `loaded_is_ready`: its first load is all the page needs.
void when_ready(QWebEngineView* view, bool loaded_is_ready, const std::function<void()>& ready) {
  QTimer::singleShot(kLoadCapMs, view, ready);
  auto* once = new QObject(view);
  QObject::connect(view, &QWebEngineView::loadFinished, once, [view, once, loaded_is_ready, ready] {
    delete once;
    if (loaded_is_ready)
      ready();
    else
      QTimer::singleShot(kAfterLoadCapMs, view, ready);
  });
}

}  // namespace

SettingsWindow::SettingsWindow(WebProfile& profile, std::function<void()> changed)
    : profile_(profile), changed_(std::move(changed)) {}

SettingsWindow::~SettingsWindow() { delete window_.data(); }

void SettingsWindow::show() {
  if (window_.isNull()) {
    QWebEngineView* window =
        profile_.create_window(QStringLiteral("main"), QStringLiteral("index.html"));
    window->setWindowTitle(QStringLiteral("Print Agent"));
    window->resize(kSettingsSize);
    watch_ = new WindowWatch(window, changed_, true);
    window_ = window;
    exposure_watched_ = false;
    ready_ = false;
    when_ready(window, false, [this] { page_ready(); });
  }
  if (ready_) reveal();
}

void SettingsWindow::page_ready() {
  if (ready_ || window_.isNull()) return;
  ready_ = true;
  reveal();
}

void SettingsWindow::reveal() {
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
  QWebEngineView* window = profile_.create_window(QStringLiteral("pair_dialog"), page);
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
  // Its texts come from its address, in its load: shown then.
  when_ready(window, true, [this, window] {
    if (window_ != window || window->isVisible()) return;
    window->show();
    raise_and_focus(window);
  });
}

void PairDialog::close() {
  QWidget* window = window_.data();
  if (window == nullptr) return;
  window_.clear();
  window->hide();
  window->deleteLater();
}

bool PairDialog::visible() const { return !window_.isNull() && window_->isVisible(); }
