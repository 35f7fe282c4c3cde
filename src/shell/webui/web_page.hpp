// A page that stays on the agent's embedded pages: every other navigation is refused and no
// page can open a window.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

class WebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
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
