/*
 * Holds the rules that keep pages on embedded content: navigation accepts qrc: alone, while the
 * interceptor also lets data: and blob: through for what a page loads.
 */
#include "web_page.hpp"

bool is_embedded_url(const QUrl& url) { return url.scheme() == QLatin1String("qrc"); }

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return is_embedded_url(url);
}

// Returning null makes the engine drop the request for a new window.
QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

Q_LOGGING_CATEGORY(page_console, "print-agent.page", QtInfoMsg)

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                       int line, const QString& source) {
  qCDebug(page_console).noquote() << source + QLatin1Char(':') + QString::number(line) << message;
}

void LocalOnlyInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QString scheme = info.requestUrl().scheme();
  const bool local = scheme == QLatin1String("qrc") || scheme == QLatin1String("data") ||
                     scheme == QLatin1String("blob");
  // Requests are allowed unless blocked here, so a new scheme must be added to the list above to
  // load.
  if (!local) info.block(true);
}
