#include "config/fair_rw_lock.hpp"

#include <future>
#include <vector>

namespace config {

void FairRwLock::enqueue(bool exclusive, std::move_only_function<void()> grant) {
  {
    std::lock_guard guard(mutex_);
    if (!waiters_.empty() || !can_take(exclusive)) {
      waiters_.push_back({exclusive, std::move(grant)});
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
  enqueue(exclusive, [&granted] { granted.set_value(); });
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

}  // namespace config
