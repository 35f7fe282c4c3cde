// The pages' one web profile: the local-only rules, the storage kept across runs, and the
// bridge script injected into every page. Makes the web views that the windows hold.
#pragma once

#include <QObject>
#include <QString>

#include "page_host.hpp"

class QWebEngineProfile;
class QWebEngineView;

class WebProfile : public QObject {
 public:
  WebProfile(PageHost& host, const QString& storage_path, const QString& cache_path);
  ~WebProfile() override;

  // A hidden top-level window showing an embedded page ("index.html", "pair.html?app_name=x"),
  // whose page calls the host as window `label`. The caller owns it.
  QWebEngineView* create_window(const QString& label, const QString& page);

 private:
  PageHost& host_;
  QWebEngineProfile* profile_;
};
