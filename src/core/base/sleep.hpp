// A pause that a stop ends early: the waits of the poller and the cleaner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace base {

// True when the whole pause passed; false as soon as stop is requested (or already was).
inline bool sleep_for(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested();
}

}  // namespace base
