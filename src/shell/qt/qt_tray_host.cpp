// The Qt module: the application object on the main thread, its event loop and the tray icon.
// Qt Widgets only; loaded by the desktop shell when there is a display.
#include <xcb/xcb.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <cstdlib>

#include "build_config.hpp"
#include "desktop/tray_host.hpp"
#include "qt/tray_icon.hpp"

namespace {

// Qt keeps references to these for the application's life. The agent reads no arguments, so
// Qt gets none either.
int qt_argc = 1;
char qt_program_name[] = "print-agent";
char* qt_argv[] = {qt_program_name, nullptr};

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Qt ends the process when its display can't be reached; asked first, the agent can go on
// without one. Only the X11 case is asked: that is where Qt goes by DISPLAY alone.
std::string unreachable_display() {
  if (set("WAYLAND_DISPLAY") || !set("DISPLAY")) return {};
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::string_view(platform).rfind("xcb", 0) != 0)
    return {};
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const int error = xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  if (error == 0) return {};
  return std::string("DISPLAY=") + std::getenv("DISPLAY") + " names no X server that answers";
}

class QtTrayHost final : public TrayHost {
 public:
  QtTrayHost() {
    app_ = std::make_unique<QApplication>(qt_argc, qt_argv);
    QApplication::setApplicationName(to_qstring(build::product_name));
    QApplication::setApplicationVersion(to_qstring(build::version));
    // Windows live in another process; only Quit ends this loop.
    QApplication::setQuitOnLastWindowClosed(false);
    const QPixmap icon(QStringLiteral(":/icons/32x32.png"));
    if (!icon.isNull()) QApplication::setWindowIcon(QIcon(icon));
    main_ = std::make_unique<QObject>();
  }

  ~QtTrayHost() override {
    tray_.reset();
    main_.reset();
    app_.reset();
  }

  void run() override {
    QApplication::exec();
    tray_.reset();
  }

  void quit() override {
    QMetaObject::invokeMethod(main_.get(), [] { QCoreApplication::exit(); }, Qt::QueuedConnection);
  }

  void post(std::function<void()> fn) override {
    QMetaObject::invokeMethod(main_.get(), std::move(fn), Qt::QueuedConnection);
  }

  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    QTimer::singleShot(delay, main_.get(), std::move(fn));
  }

  bool on_main_thread() const override { return QThread::currentThread() == main_->thread(); }

  bool create_tray(const TrayMenu& menu,
                   std::function<void(const std::string&)> on_click) override {
    const QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) return false;
    tray_ = std::make_unique<TrayIcon>(icon, std::move(on_click));
    tray_->set_menu(menu);
    return true;
  }

  void set_menu(const TrayMenu& menu) override {
    if (tray_) tray_->set_menu(menu);
  }

  void set_tooltip(const std::string& text) override {
    if (tray_) tray_->set_tooltip(text);
  }

  void set_attention(bool attention) override {
    if (tray_) tray_->set_attention(attention);
  }

  bool tray_available() const override { return TrayIcon::host_available(); }

 private:
  std::unique_ptr<QApplication> app_;  // first made, last gone
  std::unique_ptr<QObject> main_;      // receives the functions posted to the main thread
  std::unique_ptr<TrayIcon> tray_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) TrayHost* print_agent_make_tray_host(
    std::string* why) {
  if (std::string unreachable = unreachable_display(); !unreachable.empty()) {
    *why = std::move(unreachable);
    return nullptr;
  }
  return new QtTrayHost();
}
