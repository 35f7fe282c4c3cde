// A page that stays on the agent's embedded pages: every other navigation is refused and no
// page can open a window. Its console goes to the debug category "print-agent.page", off unless
// QT_LOGGING_RULES switches it on: the agent's standard output is the session's journal.
#pragma once

#include <QLoggingCategory>
#include <QWebEnginePage>

Q_DECLARE_LOGGING_CATEGORY(page_console)
#include <QWebEngineUrlRequestInterceptor>

class WebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;
};

// Blocks every request that does not stay inside the program (qrc:, data:, blob:): the engine
// is an old Chromium without security support, fit only for our own pages.
class LocalOnlyInterceptor : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT

 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

bool is_embedded_url(const QUrl& url);
