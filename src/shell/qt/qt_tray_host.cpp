// The Qt module: the application object on the main thread, its event loop and the tray icon.
// Qt Widgets only; loaded by the desktop shell when there is a display.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <array>
#include <string>

#include "build_config.hpp"
#include "desktop/tray_host.hpp"
#include "qt/display_choice.hpp"
#include "qt/notifications.hpp"
#include "qt/tray_host_watch.hpp"
#include "qt/tray_icon.hpp"

namespace {

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class QtTrayHost final : public TrayHost {
 public:
  // The platform goes to Qt as an argument, not through the environment, which whatever the
  // agent starts would inherit.
  explicit QtTrayHost(std::string platform)
      : platform_(std::move(platform)),
        argv_{program_name_.data(), platform_option_.data(), platform_.data(), nullptr} {
    app_ = std::make_unique<QApplication>(argc_, argv_.data());
    QApplication::setApplicationName(to_qstring(build::product_name));
    QApplication::setApplicationVersion(to_qstring(build::version));
    // Windows live in another process; only Quit ends this loop.
    QApplication::setQuitOnLastWindowClosed(false);
    const QPixmap icon(QStringLiteral(":/icons/32x32.png"));
    if (!icon.isNull()) QApplication::setWindowIcon(QIcon(icon));
    main_ = std::make_unique<QObject>();
  }

  ~QtTrayHost() override {
    notifications_.reset();
    watch_.reset();
    tray_.reset();
    main_.reset();
    app_.reset();
  }

  void run() override {
    QApplication::exec();
    notifications_.reset();
    watch_.reset();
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
    if (QApplication::windowIcon().isNull()) return false;
    menu_ = menu;
    on_click_ = std::move(on_click);
    if (TrayHostWatch::present()) {
      make_icon();
    } else {
      watch_ = std::make_unique<TrayHostWatch>([this] {
        watch_.release()->deleteLater();
        make_icon();
      });
    }
    return true;
  }

  void set_menu(const TrayMenu& menu) override {
    menu_ = menu;
    if (tray_) tray_->set_menu(menu);
  }

  void set_tooltip(const std::string& text) override {
    tooltip_ = text;
    if (tray_) tray_->set_tooltip(text);
  }

  void set_attention(bool attention) override {
    attention_ = attention;
    if (tray_) tray_->set_attention(attention);
  }

  bool tray_available() const override { return tray_ && TrayIcon::host_available(); }

  void when_tray_appears(std::function<void()> fn) override { tray_appeared_ = std::move(fn); }

  void show_notice(const Notice& notice) override {
    if (notifications_) notifications_->show(notice);
  }

  void close_notice(std::uint64_t id) override {
    if (notifications_) notifications_->close(id);
  }

  void on_notices(std::function<void(std::uint64_t)> clicked,
                  std::function<void(const Notice&, const std::string&)> unshown) override {
    notifications_ = std::make_unique<Notifications>(std::move(clicked), std::move(unshown));
  }

  std::string platform() const override { return platform_; }

 private:
  // Qt keeps references to the arguments for the application's life.
  std::string program_name_ = "print-agent";
  std::string platform_option_ = "-platform";
  std::string platform_;
  int argc_ = 3;
  std::array<char*, 4> argv_;
  std::unique_ptr<QApplication> app_;  // first made, last gone
  std::unique_ptr<QObject> main_;      // receives the functions posted to the main thread
  std::unique_ptr<TrayIcon> tray_;
  // Until a tray host comes: what the icon will show, and the watch for the host.
  TrayMenu menu_;
  std::string tooltip_;
  bool attention_ = false;
  std::function<void(const std::string&)> on_click_;
  std::unique_ptr<TrayHostWatch> watch_;
  std::function<void()> tray_appeared_;
  std::unique_ptr<Notifications> notifications_;

  void make_icon() {
    tray_ = std::make_unique<TrayIcon>(QApplication::windowIcon(), on_click_);
    tray_->set_menu(menu_);
    if (!tooltip_.empty()) tray_->set_tooltip(tooltip_);
    if (attention_) tray_->set_attention(true);
    if (tray_appeared_) tray_appeared_();
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) TrayHost* print_agent_make_tray_host(
    std::string* why) {
  DisplayChoice display = choose_display();
  *why = std::move(display.passed_over);
  if (display.platform.empty()) return nullptr;
  return new QtTrayHost(std::move(display.platform));
}
