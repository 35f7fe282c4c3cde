/*
 * Works out how many connections the descriptor limit allows and keeps the table of open ones.
 * admit() adds an entry, attach() gives it a way to close, and remove() takes it out. An entry
 * marked closing stays in the table but no longer counts against the cap. The mutex guards the
 * table, while idle flags are atomics read during the scan.
 */
#include "server/connections.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>

namespace server {

namespace {

// Descriptors kept for everything but the local API.
constexpr std::uint64_t kOtherDescriptors = 256;

}  // namespace

std::uint64_t raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // macOS refuses more than its per-process maximum (OPEN_MAX) with an unlimited hard limit.
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      // The second try is made only if it would still raise the limit; if that fails too, the old
      // limit is what gets returned.
      raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 10240);
      if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) != 0)
        raised = limit;
    }
    limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t connection_cap(std::size_t wanted, std::uint64_t open_files_limit) {
  // A limit of 1024 leaves room for 768. At 512 or below, half is used instead, so 300 gives 150
  // rather than 44.
  const std::uint64_t room = open_files_limit > 2 * kOtherDescriptors
                                 ? open_files_limit - kOtherDescriptors
                                 : open_files_limit / 2;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, room)));
}

std::optional<Connections::Place> Connections::admit(boost::asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  // With a cap of 64 the headroom is 8, so closing starts at 56 counted connections. The chosen
  // entry is marked at once, which frees its place for the next check even though the close itself
  // runs later.
  if (entries_.size() - closing_ + headroom_ >= cap_) close_longest_idle();
  if (entries_.size() - closing_ >= cap_) return std::nullopt;
  const Id id = next_++;
  auto [it, added] = entries_.try_emplace(id, std::move(executor));
  return Place{id, &it->second.idle};
}

void Connections::attach(Id id, std::function<void()> close) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.close = std::move(close);
}

void Connections::remove(Id id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    // Both counts must fall together, or the subtraction in open() would come out too low.
    if (it->second.closing) --closing_;
    entries_.erase(it);
  }
}

std::size_t Connections::open() const {
  std::lock_guard lock(mutex_);
  return entries_.size() - closing_;
}

bool Connections::close_longest_idle() {
  auto chosen = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& entry = it->second;
    // An entry already closing is skipped so it is counted once, and one without a close function
    // cannot be closed yet.
    if (!entry.idle.idle() || entry.closing || !entry.close) continue;
    if (chosen == entries_.end() || entry.idle.since() < chosen->second.idle.since()) chosen = it;
  }
  if (chosen == entries_.end()) return false;
  chosen->second.closing = true;
  ++closing_;
  // Closed on the connection's own executor; a connection gone meanwhile is not touched.
  boost::asio::post(chosen->second.executor, [self = shared_from_this(), id = chosen->first] {
    std::function<void()> close;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->entries_.find(id);
      if (it == self->entries_.end()) return;
      if (!it->second.idle.idle()) {  // a request arrived meanwhile: it is served
        // Its place may already have been given away, so the open count can pass the cap until a
        // connection leaves.
        it->second.closing = false;
        --self->closing_;
        return;
      }
      // Taken out under the lock but called after it: a close that led to remove() would otherwise
      // deadlock on the same mutex.
      close = it->second.close;
    }
    close();
  });
  return true;
}

}  // namespace server
