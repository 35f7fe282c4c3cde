// The boundary between the Qt shell and the web-view plugin (src/shell/webui). The shell never
// links the web engine: it loads the plugin on the first window and talks to it only through
// these two interfaces, on the main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <QtPlugin>
#include <functional>

// What the plugin needs of the shell: answering a page's command.
class PageHost {
 public:
  // ok: json is the result; otherwise json is the error value (a JSON string).
  using Reply = std::function<void(bool ok, const QByteArray& json)>;

  // A page in window `label` invoked `command` with `args` (JSON text). reply is called exactly
  // once, on the main thread, now or later.
  virtual void invoke(const QString& label, const QString& command, const QByteArray& args,
                      Reply reply) = 0;

 protected:
  ~PageHost() = default;
};

struct WebUiOptions {
  QString storage_path;  // the pages' local storage, kept across runs
  QString cache_path;
};

class WebUi {
 public:
  virtual ~WebUi() = default;

  // Once, before the first window: the engine's GL context, the profile, the bridge script.
  virtual void start(PageHost* host, const WebUiOptions& options) = 0;

  // A hidden top-level window showing an embedded page ("index.html", "pair.html?app_name=x").
  // Pages call `host` as window `label`. The window is the caller's to show and delete.
  virtual QWidget* create_window(const QString& label, const QString& page) = 0;

  // Before the application object goes: deletes the windows still alive, then the profile.
  virtual void stop() = 0;
};

#define PRINT_AGENT_WEBUI_IID "example.print-agent.WebUi/1"
Q_DECLARE_INTERFACE(WebUi, PRINT_AGENT_WEBUI_IID)
