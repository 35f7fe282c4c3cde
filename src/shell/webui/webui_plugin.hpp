// The web-view half of the desktop shell, loaded on the first window so that the idle agent
// never maps the web engine: windows showing the embedded pages and the page bridge.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include "qt/webui_api.hpp"

class QWebEngineProfile;
class QWebEngineView;

class WebUiPlugin : public QObject, public WebUi {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID PRINT_AGENT_WEBUI_IID)
  Q_INTERFACES(WebUi)

 public:
  void start(PageHost* host, const WebUiOptions& options) override;
  QWidget* create_window(const QString& label, const QString& page) override;
  void stop() override;

 private:
  PageHost* host_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  QList<QPointer<QWebEngineView>> views_;
};
