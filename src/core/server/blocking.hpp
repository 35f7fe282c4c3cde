// Runs blocking work (lpstat, lp) on the runtime's blocking pool and resumes the awaiting
// coroutine on its own executor, so no thread that serves connections ever waits for a child.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "runtime.hpp"

namespace server {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      runtime().blocking, [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace server
