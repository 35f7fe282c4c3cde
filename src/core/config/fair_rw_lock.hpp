// A fair reader-writer lock usable from plain threads and from Asio coroutines alike.
// Waiters are served in arrival order, so a waiting writer holds back later readers.
// Unlike std::shared_mutex it may be released on another thread than the one that took it,
// which a coroutine resumed elsewhere needs.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>

namespace config {

class FairRwLock {
 public:
  // Blocks the calling thread until granted.
  void lock(bool exclusive);
  // Grants from the coroutine's executor; never blocks a thread.
  boost::asio::awaitable<void> async_lock(bool exclusive) {
    namespace asio = boost::asio;
    // Free and nobody queued: take it here, without a round trip through the executor.
    if (try_lock(exclusive)) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, exclusive](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          enqueue(
              exclusive,
              [handler = std::move(handler), executor]() mutable {
                asio::post(executor, std::move(handler));
              },
              true);
        },
        asio::use_awaitable);
  }
  // Takes it only when nobody waits and it is free now; never waits.
  bool try_lock(bool exclusive);
  void unlock(bool exclusive);

  // Forgets every coroutine still waiting, destroying it. For a runtime that is shutting down:
  // a waiting coroutine belongs to the runtime's io_context and must go before it does.
  void drop_async_waiters();

 private:
  struct Waiter {
    bool exclusive;
    std::move_only_function<void()> grant;
    bool async;
  };
  void enqueue(bool exclusive, std::move_only_function<void()> grant, bool async);
  bool can_take(bool exclusive) const { return exclusive ? (!writer_ && readers_ == 0) : !writer_; }
  void take(bool exclusive) { exclusive ? void(writer_ = true) : void(++readers_); }

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace config
