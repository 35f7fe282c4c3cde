#include "base/runtime.hpp"

namespace base {

Runtime::Runtime() {
  io_.emplace(1);
  work_.emplace(io_->get_executor());
  pool_.emplace(kBlockingThreads);
  listings_.emplace(kBlockingThreads);
  thread_ = std::thread([this] { io_->run(); });
}

Runtime::~Runtime() {
  stop();
  close();
}

void Runtime::stop() {
  if (!io_) return;
  io_->stop();
  if (thread_.joinable()) thread_.join();
  for (auto* pool : {&pool_, &listings_}) {
    if (!*pool) continue;
    (*pool)->stop();
    (*pool)->join();
    // Blocking work that never started holds the coroutines that waited for it: they go now,
    // while the io_context they belong to still exists.
    pool->reset();
  }
}

void Runtime::close() {
  stop();
  work_.reset();
  io_.reset();
}

}  // namespace base
