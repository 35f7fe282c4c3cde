/*
 * Turns requests with the same client_ref into waiters on one timer. close stores the answer
 * before it cancels the timer, so each woken waiter finds it there.
 */
#include "server/print_waits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace asio = boost::asio;

PrintWait::PrintWait(const asio::any_io_executor& executor)
    : wake_(executor, asio::steady_timer::time_point::max()) {}

asio::awaitable<std::optional<cups::PrintAnswer>> PrintWait::answer() {
  // The answer is set and the timer cancelled on this same thread: nothing comes in between.
  if (!done_) co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  // A cancelled timer ends the wait as a value, not an exception, so execution gets here; an
  // abandoned first request leaves this empty.
  co_return answer_;
}

std::shared_ptr<PrintWait> PrintWaits::open(const std::string& client_ref,
                                            const asio::any_io_executor& executor) {
  auto wait = std::make_shared<PrintWait>(executor);
  waits_.insert_or_assign(client_ref, wait);
  return wait;
}

std::shared_ptr<PrintWait> PrintWaits::find(const std::string& client_ref) {
  auto it = waits_.find(client_ref);
  if (it == waits_.end()) return nullptr;
  auto wait = it->second.lock();
  if (!wait) waits_.erase(it);
  return wait;
}

void PrintWaits::close(const std::string& client_ref, PrintWait& wait,
                       std::optional<cups::PrintAnswer> answer) {
  wait.done_ = true;
  wait.answer_ = std::move(answer);
  wait.wake_.cancel();
  // open may have put a newer wait under the same client_ref; comparing addresses keeps that one
  // in the map.
  if (auto it = waits_.find(client_ref); it != waits_.end() && it->second.lock().get() == &wait)
    waits_.erase(it);
}

}  // namespace server
