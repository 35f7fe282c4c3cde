#include "config/fair_rw_lock.hpp"

#include <future>
#include <vector>

namespace config {

void FairRwLock::enqueue(bool exclusive, std::move_only_function<void()> grant, bool async) {
  {
    std::lock_guard guard(mutex_);
    if (!waiters_.empty() || !can_take(exclusive)) {
      waiters_.push_back({exclusive, std::move(grant), async});
      return;
    }
    take(exclusive);
  }
  grant();
}

bool FairRwLock::try_lock(bool exclusive) {
  std::lock_guard guard(mutex_);
  if (!waiters_.empty() || !can_take(exclusive)) return false;
  take(exclusive);
  return true;
}

void FairRwLock::lock(bool exclusive) {
  std::promise<void> granted;
  auto done = granted.get_future();
  enqueue(exclusive, [&granted] { granted.set_value(); }, false);
  done.wait();
}

void FairRwLock::unlock(bool exclusive) {
  std::vector<std::move_only_function<void()>> grants;
  {
    std::lock_guard guard(mutex_);
    exclusive ? void(writer_ = false) : void(--readers_);
    // Admit waiters strictly in order: one writer, or a run of readers.
    while (!waiters_.empty() && can_take(waiters_.front().exclusive)) {
      take(waiters_.front().exclusive);
      grants.push_back(std::move(waiters_.front().grant));
      waiters_.pop_front();
    }
  }
  for (auto& grant : grants) grant();
}

void FairRwLock::drop_async_waiters() {
  std::deque<Waiter> dropped;
  {
    std::lock_guard guard(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->async) {
        dropped.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed outside the lock: a dropped coroutine may hold a guard, whose release takes it.
  dropped.clear();
  // The waiters left may now be first in line; the lock is unchanged, so re-check who can go.
  std::vector<std::move_only_function<void()>> grants;
  {
    std::lock_guard guard(mutex_);
    while (!waiters_.empty() && can_take(waiters_.front().exclusive)) {
      take(waiters_.front().exclusive);
      grants.push_back(std::move(waiters_.front().grant));
      waiters_.pop_front();
    }
  }
  for (auto& grant : grants) grant();
}

}  // namespace config
