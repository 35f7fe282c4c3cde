// The object a page reaches through QWebChannel: commands go to the shell, answers come back as
// a signal that the injected script turns into the settled promise.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "page_host.hpp"

class Bridge : public QObject {
  Q_OBJECT

 public:
  Bridge(QString label, PageHost* host, QWidget* window, QObject* parent)
      : QObject(parent), label_(std::move(label)), host_(host), window_(window) {}

  Q_INVOKABLE void invoke(int id, const QString& command, const QString& args);
  // Moves the window with the pointer, as a title bar would (mouse button held down).
  Q_INVOKABLE void start_drag();

 signals:
  void replied(int id, bool ok, const QString& json);

 private:
  QString label_;
  PageHost* host_;
  QPointer<QWidget> window_;
};
