#include "webui_plugin.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "bridge.hpp"
#include "qt/shared_gl_context.hpp"
#include "web_page.hpp"

namespace {

// Qt makes the shared GL context at start when AA_ShareOpenGLContexts is set before the
// application object, which costs every idle agent the GL driver's memory; made here instead,
// it is paid only once a window is shown. (Where Qt lacks the setter the shell has set the
// switch, and the context exists already.)
void make_shared_gl_context() {
  if (QOpenGLContext::globalShareContext() != nullptr) return;
  const ShareContextSetter set_share_context = share_context_setter();
  if (set_share_context == nullptr) return;
  auto* context = new QOpenGLContext(qApp);  // outlives the engine, which goes with the app
  context->create();
  set_share_context(context);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// qwebchannel.js and the bridge bootstrap, before any page script.
QWebEngineScript bridge_script() {
  QWebEngineScript script;
  script.setName(QStringLiteral("agent-bridge"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                       QStringLiteral("\n") +
                       read_resource(QStringLiteral(":/print-agent/bootstrap.js")));
  return script;
}

}  // namespace

void WebUiPlugin::start(PageHost* host, const WebUiOptions& options) {
  host_ = host;
  make_shared_gl_context();

  profile_ = new QWebEngineProfile(QStringLiteral("print-agent"), this);
  profile_->setPersistentStoragePath(options.storage_path);
  profile_->setCachePath(options.cache_path);
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile_->setUrlRequestInterceptor(new LocalOnlyInterceptor(profile_));
  profile_->scripts()->insert(bridge_script());

  QWebEngineSettings* settings = profile_->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
}

QWidget* WebUiPlugin::create_window(const QString& label, const QString& page) {
  auto* view = new QWebEngineView();
  view->setContextMenuPolicy(Qt::NoContextMenu);
  auto* web_page = new WebPage(profile_, view);
  auto* channel = new QWebChannel(web_page);
  channel->registerObject(QStringLiteral("agentBridge"), new Bridge(label, host_, view, channel));
  web_page->setWebChannel(channel);
  view->setPage(web_page);
  web_page->load(QUrl(QStringLiteral("qrc:/") + page));
  // Each pairing dialog is a new view, deleted on close: drop the emptied entries, else the
  // list grows by one for every dialog the agent ever showed.
  views_.removeIf([](const QPointer<QWebEngineView>& v) { return v.isNull(); });
  views_.append(view);
  return view;
}

void WebUiPlugin::stop() {
  // Pages first: a profile deleted under a live page takes the engine down with it.
  for (const QPointer<QWebEngineView>& view : views_) delete view.data();
  views_.clear();
  delete profile_;
  profile_ = nullptr;
}
