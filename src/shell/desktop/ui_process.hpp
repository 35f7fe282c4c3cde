// The window process: started when a window is asked for, spoken to over a socket pair it
// inherits (no path, nothing another process can connect to), and ended once no window has
// been visible for the idle grace, so that the web engine's memory goes back. One thread of
// this object's own reads, writes, times and reaps; the rest of the agent only sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"

namespace desktop {

struct UiProcessOptions {
  std::vector<std::string> argv;  // the program first
  std::chrono::milliseconds idle_grace = std::chrono::seconds(60);
  // How long a process whose channel was closed gets to end by itself before it is killed:
  // the agent's whole stop has 2 s, and the web engine's own teardown under load takes longer.
  std::chrono::milliseconds stop_grace = std::chrono::milliseconds(400);
  // NAME=value: set for the process only, over the agent's own environment.
  std::vector<std::string> environment = {};
};

// How a process ended that the agent had not ended itself.
struct UiEnd {
  bool ready = false;  // it had started (said so): a crash or a kill, not a failed start
  std::string why;     // "killed by signal 9 (Killed)", "exit status 1", the spawn's error
};

class UiProcess {
 public:
  using OnMessage = std::function<void(const nlohmann::json& message)>;
  using OnEnd = std::function<void(const UiEnd& end)>;

  // Both callbacks run on this object's thread.
  UiProcess(UiProcessOptions options, OnMessage on_message, OnEnd on_end);
  ~UiProcess();
  UiProcess(const UiProcess&) = delete;
  UiProcess& operator=(const UiProcess&) = delete;

  // Any thread. Queues the message for the process, starting one first when none runs; with
  // start false, a message for a process that isn't running is dropped.
  void send(const nlohmann::json& message, bool start = true);

  // Ends the process: its channel is closed, and it is killed, with what it started, once the
  // stop grace has passed. begin_stop returns at once; stop also waits for it. Idempotent.
  void begin_stop();
  void stop();

  // The running process, or 0.
  pid_t pid();
  // A window is shown, or the process is starting for one; any thread.
  bool window_open() const { return window_open_.load(); }

 private:
  struct Running;
  void loop();
  std::chrono::milliseconds idle_limit(const Running& running) const;
  void wake();

  UiProcessOptions options_;
  OnMessage on_message_;
  OnEnd on_end_;

  std::mutex mutex_;
  std::string outbox_;  // framed messages not yet written
  bool start_wanted_ = false;
  bool activity_ = false;  // a window was asked for since the loop last looked
  bool closing_ = false;   // the running process's channel is closed: it is on its way out
  bool stopping_ = false;
  pid_t pid_ = 0;
  std::atomic<bool> window_open_ = false;

  base::Fd wake_;  // eventfd: a new message, or the stop
  std::thread thread_;
};

}  // namespace desktop
