#include "qt/qt_shell.hpp"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QThread>
#include <QTimer>

#include "build_config.hpp"
#include "logging.hpp"
#include "platform/autostart.hpp"
#include "platform/open_path.hpp"
#include "qt/page_commands.hpp"
#include "qt/shared_gl_context.hpp"
#include "qt/tray_icon.hpp"
#include "qt/web_engine_env.hpp"
#include "qt/windows.hpp"

namespace {

// Qt keeps references to these for the application's life. The agent reads no arguments, so
// Qt gets none either (nor do the web engine's switches that Qt would take from them).
int qt_argc = 1;
char qt_program_name[] = "print-agent";
char* qt_argv[] = {qt_program_name, nullptr};

// A desktop session starting its tray host after its autostart programs is common; the
// settings window comes up only if no host has appeared by then.
constexpr int kTrayHostGraceMs = 2000;

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString qt_path(const Result<platform::AppDirs>& dirs,
                std::filesystem::path platform::AppDirs::* member, const char* leaf) {
  if (!dirs) return {};
  return QString::fromStdString((((*dirs).*member) / leaf).string());
}

}  // namespace

QtShell::QtShell(Result<platform::AppDirs> dirs) : dirs_(std::move(dirs)) {
  prepare_web_engine_environment();
  // The plugin makes the engine's shared GL context on the first window; without Qt's setter
  // for it, only the public switch is left, which makes the context now and costs the idle
  // agent the GL driver's memory (about 57 MB under llvmpipe).
  if (share_context_setter() == nullptr) {
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  }
  app_ = std::make_unique<QApplication>(qt_argc, qt_argv);
  QApplication::setApplicationName(to_qstring(build::product_name));
  QApplication::setApplicationVersion(to_qstring(build::version));
  // Windows hide and close; only Quit ends the agent.
  QApplication::setQuitOnLastWindowClosed(false);
  pass_color_scheme_to_web_engine();
  const QPixmap icon(QStringLiteral(":/icons/32x32.png"));
  if (!icon.isNull()) QApplication::setWindowIcon(QIcon(icon));
  main_ = std::make_unique<QObject>();

  commands_ = std::make_unique<PageCommands>(
      *this, [this](std::function<void()> fn) { run_on_main_thread(std::move(fn)); },
      platform::autostart_entry(build::product_name, build::app_identifier));
  windows_ = std::make_unique<Windows>(
      *commands_,
      WebUiOptions{.storage_path = qt_path(dirs_, &platform::AppDirs::data, "webengine"),
                   .cache_path = qt_path(dirs_, &platform::AppDirs::cache, "webengine")});
}

QtShell::~QtShell() {
  tray_.reset();
  windows_.reset();
  commands_.reset();
  main_.reset();
  app_.reset();
}

int QtShell::run() {
  int code = QApplication::exec();
  {
    std::lock_guard lock(exit_mutex_);
    if (exit_code_) code = *exit_code_;
  }
  // First: a page command waiting on CUPS ends with the agent's stop, not at its deadline.
  if (loop_ended_) loop_ended_();
  commands_->stop();
  windows_->stop();
  tray_.reset();
  return code;
}

bool QtShell::on_main_thread() const { return QThread::currentThread() == main_->thread(); }

void QtShell::run_on_main_thread(std::function<void()> fn) {
  QMetaObject::invokeMethod(main_.get(), std::move(fn), Qt::QueuedConnection);
}

void QtShell::exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  QMetaObject::invokeMethod(main_.get(), [] { QCoreApplication::exit(); }, Qt::QueuedConnection);
}

void QtShell::when_loop_ends(std::function<void()> fn) { loop_ended_ = std::move(fn); }

void QtShell::set_accessory_policy() {
  // Linux has no Dock: a program without windows shows only its tray icon. The macOS form
  // (no Dock icon, no menu bar) belongs to the macOS port of this shell.
}

bool QtShell::exists(const std::string& label) { return windows_->exists(label); }
Result<void> QtShell::create_window(const WindowSpec& spec) { return windows_->create(spec); }
Result<void> QtShell::show(const std::string& label) { return windows_->show(label); }
Result<void> QtShell::hide(const std::string& label) { return windows_->hide(label); }
Result<void> QtShell::focus(const std::string& label) { return windows_->focus(label); }
Result<void> QtShell::close(const std::string& label) { return windows_->close(label); }
void QtShell::hide_on_close(const std::string& label) { windows_->hide_on_close(label); }

Result<void> QtShell::create_tray(const TrayMenu& menu,
                                  std::function<void(const std::string&)> on_click) {
  const QIcon icon = QApplication::windowIcon();
  if (icon.isNull()) return fail("No default icon found");
  tray_ = std::make_unique<TrayIcon>(icon, std::move(on_click));
  tray_->set_menu(menu);
  QTimer::singleShot(kTrayHostGraceMs, main_.get(), [this] { show_settings_without_tray(); });
  return {};
}

void QtShell::show_settings_without_tray() {
  if (TrayIcon::host_available()) return;
  logging::get("shell").warn(
      "No system tray found: showing the settings window, the tray menu is not reachable");
  (void)windows_->show(main_window_spec().label);
  (void)windows_->focus(main_window_spec().label);
}

Result<void> QtShell::set_tray_menu(const TrayMenu& menu) {
  if (!on_main_thread()) {
    // Called from a command's thread: the menu changes on the main thread, in call order.
    run_on_main_thread([this, menu] { (void)set_tray_menu(menu); });
    return {};
  }
  if (tray_) tray_->set_menu(menu);
  return {};
}

void QtShell::set_tray_tooltip(const std::string& text) {
  if (!on_main_thread()) {
    run_on_main_thread([this, text] { set_tray_tooltip(text); });
    return;
  }
  if (tray_) tray_->set_tooltip(text);
}

void QtShell::open_path(const std::filesystem::path& path) { platform::open_path(path); }

std::shared_ptr<QtShell> make_qt_shell(Result<platform::AppDirs> dirs) {
  return std::make_shared<QtShell>(std::move(dirs));
}
