#include "qt/web_engine_env.hpp"

#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <QtGlobal>

void prepare_web_engine_environment() {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

#ifndef PRINT_AGENT_TEST_BUILD
  // A debugging port would let any local process drive the pages, the bridge included.
  qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  if (qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS")) {
    QList<QByteArray> kept;
    for (const QByteArray& flag : qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").split(' ')) {
      QByteArray name = flag;
      while (name.startsWith('-')) name.remove(0, 1);  // Chromium takes "-" and "--"
      if (!flag.isEmpty() && !name.startsWith("remote-debugging")) kept.append(flag);
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", kept.join(' '));
  }
#endif
}
