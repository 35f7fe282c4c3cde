#include "bridge.hpp"

#include <QWindow>

void Bridge::invoke(int id, const QString& command, const QString& args) {
  host_->invoke(label_, command, args.toUtf8(),
                [self = QPointer<Bridge>(this), id](bool ok, const QByteArray& json) {
                  // The page may be gone by the time a blocking command finishes.
                  if (self) emit self->replied(id, ok, QString::fromUtf8(json));
                });
}

void Bridge::start_drag() {
  if (!window_) return;
  if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
}
