/*
 * Keeps the shell's top-level windows in a map from label to tracking pointer and loads the web
 * plugin the first time a window has to be made. Both create() and the first show() of the main
 * window end in make(), which gets the widget from the plugin, applies the spec and settles
 * whether a close request hides or deletes it. Lookups go through find(), which drops entries
 * whose widget is gone. The main label counts as taken before its widget exists, so hide, focus
 * and close succeed on it then without doing anything.
 */
#include "qt/windows.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>

#include "logging.hpp"

namespace {

// The plugin sits next to the program (build tree) or in the installed library folder.
QString plugin_path() {
  const QString name = QStringLiteral(PRINT_AGENT_WEBUI_FILE);
  const QString beside =
      QCoreApplication::applicationDirPath() + QStringLiteral("/plugins/") + name;
  if (QFileInfo::exists(beside)) return beside;
  return QStringLiteral(PRINT_AGENT_PLUGIN_INSTALL_DIR "/") + name;
}

// Has to run before the window is shown, because changing window flags on a visible widget makes
// Qt hide it.
void apply(QWidget* window, const WindowSpec& spec) {
  window->setWindowTitle(QString::fromStdString(spec.title));
  window->setWindowFlag(Qt::FramelessWindowHint, !spec.decorations);
  window->setWindowFlag(Qt::WindowStaysOnTopHint, spec.always_on_top);
  window->setWindowFlag(Qt::NoDropShadowWindowHint, !spec.shadow);
  const QSize size(spec.width, spec.height);
  if (spec.resizable) {
    window->resize(size);
  } else {
    // Pins both the minimum and the maximum size, so the user can't resize the window.
    window->setFixedSize(size);
  }
  if (spec.centered) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      // Centres within the area left free by panels. With 800x600 on a free area of 1920x1080 at
      // the origin, the centre is (959, 539) and the window moves to (560, 240). Without a screen
      // the placement is left to the system.
      QRect frame(QPoint(), size);
      frame.moveCenter(screen->availableGeometry().center());
      window->move(frame.topLeft());
    }
  }
}

void raise_and_focus(QWidget* window) {
  window->raise();
  window->activateWindow();
}

}  // namespace

const WindowSpec& main_window_spec() {
  // Built once and alive until the program ends, so callers may keep the reference. As visible is
  // false, make() leaves the window hidden and show() brings it up.
  static const WindowSpec spec{
      .label = "main",
      .page = "index.html",
      .title = "Print Agent",
      .width = 800,
      .height = 600,
      .resizable = true,
      .decorations = true,
      .shadow = true,
      .always_on_top = false,
      .centered = false,
      .visible = false,
      .focused = true,
  };
  return spec;
}

// A close request on a window labelled for it hides the window; the page lives on.
class Windows::CloseToHide : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    // Ignoring the event tells Qt that the close was refused; returning true below also keeps it
    // from the widget's own handler.
    event->ignore();
    static_cast<QWidget*>(watched)->hide();
    return true;
  }
};

Windows::Windows(PageHost& host, WebUiOptions options)
    : host_(host), options_(std::move(options)), close_to_hide_(std::make_unique<CloseToHide>()) {}

// Defaulted here because the unique_ptr needs the complete CloseToHide type, which the header only
// declares.
Windows::~Windows() = default;

Result<WebUi*> Windows::webui() {
  if (webui_ != nullptr) return webui_;
  loader_.setFileName(plugin_path());
  auto* ui = qobject_cast<WebUi*>(loader_.instance());
  // Null either when the library fails to load or when its root object doesn't implement WebUi.
  // webui_ stays null then, so the next window tries again.
  if (ui == nullptr) {
    return fail("Cannot load the window component " + loader_.fileName().toStdString() + ": " +
                loader_.errorString().toStdString());
  }
  // Must come before any create_window(), since start() makes the profile that the pages are built
  // on.
  ui->start(&host_, options_);
  webui_ = ui;
  return webui_;
}

QWidget* Windows::find(const std::string& label) {
  auto it = open_.find(label);
  if (it == open_.end()) return nullptr;
  // The QPointer empties itself when Qt deletes the widget, so the stale entry is removed at the
  // next lookup and the label becomes free.
  if (it->second.isNull()) {  // closed by the user and gone
    open_.erase(it);
    return nullptr;
  }
  return it->second.data();
}

// Doesn't check whether the label is in use: callers must do that first, or the map entry of an
// open window would be overwritten.
Result<QWidget*> Windows::make(const WindowSpec& spec) {
  auto ui = webui();
  if (!ui) {
    logging::get("shell").error("{}", ui.error().message);
    return std::unexpected(ui.error());
  }
  QWidget* window =
      (*ui)->create_window(QString::fromStdString(spec.label), QString::fromStdString(spec.page));
  apply(window, spec);
  // Decides by the labels registered so far; hide_on_close() adjusts a window that is already
  // open.
  if (hide_on_close_.contains(spec.label)) {
    window->installEventFilter(close_to_hide_.get());
  } else {
    window->setAttribute(Qt::WA_DeleteOnClose);
  }
  open_[spec.label] = window;
  if (spec.visible) {
    window->show();
    if (spec.focused) raise_and_focus(window);
  }
  return window;
}

Result<QWidget*> Windows::main_window() {
  if (QWidget* window = find(main_window_spec().label)) return window;
  return make(main_window_spec());
}

// Counting the main label as present keeps create() from making a second window under it.
bool Windows::exists(const std::string& label) {
  return label == main_window_spec().label || find(label) != nullptr;
}

Result<void> Windows::create(const WindowSpec& spec) {
  if (exists(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
  auto made = make(spec);
  if (!made) return std::unexpected(made.error());
  return {};
}

Result<void> Windows::show(const std::string& label) {
  QWidget* window = find(label);
  if (window == nullptr && label == main_window_spec().label) {
    auto made = main_window();
    if (!made) return std::unexpected(made.error());
    window = *made;
  }
  if (window == nullptr) return fail("Window not found: " + label);
  // Clears only the minimized bit, so a window that was maximized before it was minimized comes
  // back maximized.
  window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  return {};
}

Result<void> Windows::hide(const std::string& label) {
  if (QWidget* window = find(label)) {
    window->hide();
    return {};
  }
  if (label == main_window_spec().label) return {};  // not made yet: hidden already
  return fail("Window not found: " + label);
}

Result<void> Windows::focus(const std::string& label) {
  if (QWidget* window = find(label)) {
    // A hidden window is left alone and the call still succeeds: focus never shows anything.
    if (window->isVisible()) raise_and_focus(window);
    return {};
  }
  if (label == main_window_spec().label) return {};
  return fail("Window not found: " + label);
}

Result<void> Windows::close(const std::string& label) {
  QWidget* window = find(label);
  if (window == nullptr) {
    if (label == main_window_spec().label) return {};
    return fail("Window not found: " + label);
  }
  // Same outcome as a close request from the user: the widget and its page stay for the next
  // show().
  if (hide_on_close_.contains(label)) {
    window->hide();
    return {};
  }
  // The label is free at once, so a replacement can be made before this one is gone.
  open_.erase(label);
  window->hide();
  // Deletion waits for the event loop, so code still running on behalf of this window can return
  // first.
  window->deleteLater();
  return {};
}

void Windows::hide_on_close(const std::string& label) {
  hide_on_close_.insert(label);
  if (QWidget* window = find(label)) {
    // Reverses what make() set when the label wasn't registered yet.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->installEventFilter(close_to_hide_.get());
  }
}

void Windows::stop() {
  // Only forgets the tracking pointers; the widgets themselves are deleted by the plugin's stop().
  // If no window was ever made, there is no plugin to stop.
  open_.clear();
  if (webui_ != nullptr) webui_->stop();
  // The plugin stays loaded: the engine's libraries can't be unloaded from a live process.
}
