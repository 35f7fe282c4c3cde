// Runs blocking work (lpstat, a file write) on a pool of its own and resumes the awaiting
// coroutine on its own executor, so no thread that serves connections ever waits for a child.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace base {

using BlockingExecutor = boost::asio::thread_pool::executor_type;

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingExecutor pool, F work) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      pool, [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace base
