// What a page's bridge needs of the window process: its commands carried to the agent.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

class PageHost {
 public:
  // ok: json is the result; otherwise json is the error value (a JSON string).
  using Reply = std::function<void(bool ok, const QByteArray& json)>;

  // A page in window `label` invoked `command` with `args` (JSON text). reply is called at
  // most once, on the main thread, later.
  virtual void invoke(const QString& label, const QString& command, const QByteArray& args,
                      Reply reply) = 0;

 protected:
  ~PageHost() = default;
};
