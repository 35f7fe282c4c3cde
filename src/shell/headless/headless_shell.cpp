/*
 * Runs posted functions one by one on the thread that called run(); one mutex guards both the
 * queue and the exit code, and the condition variable wakes the loop when either changes.
 */
#include "headless/headless_shell.hpp"

#include "notify/notifier.hpp"
#include "platform/open_path.hpp"

void HeadlessShell::show_notice(const Notice& notice, std::function<void()>) {
  notify::log_notice(notice);
}

int HeadlessShell::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return exit_code_ || !tasks_.empty(); });
    // Checked before the queue, so tasks still waiting at exit never run.
    if (exit_code_) return *exit_code_;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked while the task runs, so it can itself post tasks or call exit().
    lock.unlock();
    task();
    lock.lock();
  }
}

void HeadlessShell::run_on_main_thread(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_one();
}

void HeadlessShell::open_path(const std::filesystem::path& path) { platform::open_path(path); }
