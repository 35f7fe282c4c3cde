#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace {

struct Instance {
  // One I/O thread: nothing on it blocks (blocking work has its own pool), and on two cores a
  // second one measured slower under load (wake-ups handed between threads).
  static constexpr int kIoThreads = 1;
  static constexpr int kBlockingThreads = 4;

  boost::asio::io_context io{kIoThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool blocking{kBlockingThreads};

  Instance() {
    for (int i = 0; i < kIoThreads; ++i) std::thread([this] { io.run(); }).detach();
  }
};

}  // namespace

Runtime runtime() {
  // Never destroyed: detached tasks may still run while the process exits.
  static Instance* instance = new Instance;
  return {instance->io, instance->blocking};
}
