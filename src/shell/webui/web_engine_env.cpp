/*
 * Edits the environment variables that carry the web engine's switches: one pass filters what was
 * inherited, a later one adds the dark scheme. Both work on the same flags variable, so the second
 * keeps what the first left in it.
 */
#include "web_engine_env.hpp"

#include <unistd.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QList>
#include <QPalette>
#include <QtGlobal>

namespace {

constexpr const char* kFlags = "QTWEBENGINE_CHROMIUM_FLAGS";

}  // namespace

void prepare_web_engine_environment() {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

#ifndef PRINT_AGENT_TEST_BUILD
  // A debugging port would let any local process drive the pages, the bridge included.
  qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
#endif
  QList<QByteArray> kept;
  // An unset variable splits into one empty item, which is dropped below. In a release build "--a
  // --remote-debugging-port=1 -b" becomes "--a -b".
  for (const QByteArray& flag : qgetenv(kFlags).split(' ')) {
    QByteArray name = flag;
    while (name.startsWith('-')) name.remove(0, 1);  // Chromium takes "-" and "--"
#ifndef PRINT_AGENT_TEST_BUILD
    if (name.startsWith("remote-debugging")) continue;
#endif
    if (!flag.isEmpty()) kept.append(flag);
  }
  qputenv(kFlags, kept.join(' '));
}

void pass_color_scheme_to_web_engine() {
  const QPalette palette = QGuiApplication::palette();
  // Dark means that the background is darker than its text, for example lightness 40 against 230.
  const bool dark =
      palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
  if (!dark) return;
  QByteArray flags = qgetenv(kFlags);
  if (flags.contains("--force-dark-mode")) return;
  qputenv(kFlags, flags.isEmpty() ? QByteArray("--force-dark-mode") : flags + " --force-dark-mode");
}
