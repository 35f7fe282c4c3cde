// Answers the pages' commands that arrive from the window process: the agent's own through the
// core's dispatcher, on the main thread or on a thread of this object's pool as the command
// asks, and the start-at-login commands for the main window only. Every error reaches the page
// as a JSON string.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "platform/autostart.hpp"
#include "shell.hpp"

class PageCommands {
 public:
  using Post = std::function<void(std::function<void()>)>;
  // ok: json is the result; otherwise json is the error value (a JSON string). Any thread.
  using Reply = std::function<void(bool ok, const std::string& json)>;

  // post runs a function on the main thread later.
  PageCommands(Shell& shell, Post post, Result<platform::AutostartEntry> autostart);

  // A page in window `label` invoked `command` with `args` (JSON text). reply is called once,
  // now or later, on any thread (not at all for a main-thread command the loop's end drops).
  void invoke(const std::string& label, const std::string& command, const std::string& args,
              Reply reply);

  // Waits for the commands in flight; their answers are dropped with the event loop.
  void stop();

 private:
  Shell& shell_;
  Post post_;
  Result<platform::AutostartEntry> autostart_;
  boost::asio::thread_pool pool_{2};  // a slow printer listing leaves room for a settings read
};
