// Waits for something another thread or process makes true, by looking every few milliseconds.
// The limit is a bound for a broken build, not a timing: a test that needs one to pass is wrong.
#pragma once

#include <chrono>
#include <thread>

// True as soon as the condition holds; false once the limit has passed without it.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}
