// The async runtime: one io_context run by one thread (the server's connections, pairing waits,
// signals) and pools for blocking work, so that blocking never holds up the thread that serves
// connections: one for file writes, one for lpstat, which may wait for a CUPS server that no
// longer answers until its deadline and must not hold up the file writes meanwhile. Owned by the
// Agent; a test may own one of its own.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>

#include "base/blocking.hpp"

namespace base {

class Runtime {
 public:
  // Starts the I/O thread.
  Runtime();
  // stop(), then close().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  BlockingExecutor blocking() { return pool_->get_executor(); }
  BlockingExecutor listings() { return listings_->get_executor(); }

  // No handler runs once this returns: the loop is stopped and its thread joined. Blocking
  // work in hand is finished; blocking work not yet started is dropped. Idempotent; never from
  // a runtime thread.
  void stop();
  // After stop(): destroys what was left waiting (open connections are closed, pairing waits
  // and timers dropped). Anything that holds such waiting work outside the runtime must have
  // let go of it first (see SharedSettings::drop_waiting_coroutines).
  void close();

 private:
  // One I/O thread: nothing on it blocks, and on two cores a second one measured slower under
  // load (wake-ups handed between threads).
  static constexpr int kBlockingThreads = 4;

  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<boost::asio::thread_pool> pool_;
  std::optional<boost::asio::thread_pool> listings_;
  std::thread thread_;
};

}  // namespace base
