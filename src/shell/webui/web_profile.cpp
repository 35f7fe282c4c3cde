/*
 * Sets up the one profile that the web views share and builds each view with its page, channel and
 * bridge. The constructor puts the request interceptor, the injected script and the settings on
 * the profile, so pages made later by create_window() get them without further work.
 */
#include "web_profile.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "bridge.hpp"
#include "web_page.hpp"

namespace {

// Gives an empty string when the resource can't be opened; the script is then built without that
// part and no error is raised.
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
  // The main world is the one page scripts run in, so they can see what the injected code defines.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                       QStringLiteral("\n") +
                       read_resource(QStringLiteral(":/print-agent/bootstrap.js")));
  return script;
}

}  // namespace

WebProfile::WebProfile(PageHost& host, const QString& storage_path, const QString& cache_path)
    : host_(host), profile_(new QWebEngineProfile(QStringLiteral("print-agent"), this)) {
  profile_->setPersistentStoragePath(storage_path);
  profile_->setCachePath(cache_path);
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  // The setter doesn't take ownership; the profile as parent deletes the interceptor.
  profile_->setUrlRequestInterceptor(new LocalOnlyInterceptor(profile_));
  profile_->scripts()->insert(bridge_script());

  QWebEngineSettings* settings = profile_->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
}

// The windows (and their pages) are gone by now: a profile deleted under a live page takes
// the engine down with it.
WebProfile::~WebProfile() = default;

QWebEngineView* WebProfile::create_window(const QString& label, const QString& page) {
  // Made without a parent, so the caller must delete it. The page belongs to the view, the channel
  // to the page and the bridge to the channel, so deleting the view frees them all.
  auto* view = new QWebEngineView();
  view->setContextMenuPolicy(Qt::NoContextMenu);
  auto* web_page = new WebPage(profile_, view);
  auto* channel = new QWebChannel(web_page);
  channel->registerObject(QStringLiteral("agentBridge"), new Bridge(label, &host_, view, channel));
  // Set before load() so that the channel is in place when the injected script runs at document
  // creation.
  web_page->setWebChannel(channel);
  view->setPage(web_page);
  // "index.html" becomes "qrc:/index.html", which WebPage accepts as an embedded address.
  web_page->load(QUrl(QStringLiteral("qrc:/") + page));
  return view;
}
