// print-agent-ui: the agent's windows, in a process of their own. The agent starts it with its
// end of a socket pair on fd 3 and ends it by closing that; it is of no use started any other way.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "build_config.hpp"
#include "desktop/frames.hpp"
#include "ui_app.hpp"
#include "web_engine_env.hpp"

namespace {

bool is_socket(int fd) {
  struct stat info{};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

// Without a session bus address, D-Bus would autolaunch one through X11 (a forked helper that
// can take many seconds), and the accessibility bridge waits for it before the first window.
// The per-user bus, where one runs, is where libdbus looks first anyway.
void prefer_the_user_bus() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (std::string("unix:path=") + runtime + "/bus").c_str(), 1);
}

QString option(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return QString::fromLocal8Bit(argv[i + 1]);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int fd = ui_channel::kChannelFd;
  if (!is_socket(fd)) {
    std::fprintf(stderr, "print-agent-ui: shows print-agent's windows; print-agent starts it\n");
    return 2;
  }
  // Not for the web engine's own helper processes.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const QString storage = option(argc, argv, "--storage");
  const QString cache = option(argc, argv, "--cache");

  prefer_the_user_bus();
  prepare_web_engine_environment();
  // The engine's start-up dump ("Init Parameters:" and its switches) would land in the session's
  // journal at every first window; QT_LOGGING_RULES still brings it back.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  // This process exists to show web pages: the engine's shared GL context is made at start.
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt takes its own switches from the arguments; it gets none but the name.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  QApplication::setApplicationName(QString::fromUtf8(
      build::product_name.data(), static_cast<qsizetype>(build::product_name.size())));
  QApplication::setQuitOnLastWindowClosed(false);
  pass_color_scheme_to_web_engine();
  const QPixmap icon(QStringLiteral(":/icons/32x32.png"));
  if (!icon.isNull()) QApplication::setWindowIcon(QIcon(icon));

  int code = 0;
  {
    UiApp ui(fd, storage, cache);
    code = QApplication::exec();
  }
  return code;
}
