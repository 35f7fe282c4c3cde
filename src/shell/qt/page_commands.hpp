// Answers the pages' commands: the agent's own through the core's dispatcher, on the main
// thread or on a thread of this object's pool as the command asks, and the start-at-login
// commands for the main window only. Every error reaches the page as a JSON string.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>

#include "base/error.hpp"
#include "platform/autostart.hpp"
#include "qt/webui_api.hpp"
#include "shell.hpp"

class PageCommands final : public PageHost {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // post runs a function on the main thread later.
  PageCommands(Shell& shell, Post post, Result<platform::AutostartEntry> autostart);

  void invoke(const QString& label, const QString& command, const QByteArray& args,
              Reply reply) override;

  // Waits for the commands in flight; their answers are dropped with the event loop.
  void stop();

 private:
  Shell& shell_;
  Post post_;
  Result<platform::AutostartEntry> autostart_;
  boost::asio::thread_pool pool_{2};  // a slow printer listing leaves room for a settings read
};
