// The one in-memory Settings record that counts at run time, behind a fair reader-writer lock.
// Readers copy what they need and let go before any network call or other wait. The record is
// the user's settings with the administrator's policy applied; the user's own record (what
// settings.json holds) stays beside it, so a save never writes the policy into the file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/fair_rw_lock.hpp"
#include "config/policy.hpp"
#include "config/settings.hpp"

namespace config {

class SharedSettings {
 public:
  explicit SharedSettings(Settings own, Policy policy = {})
      : policy_(std::move(policy)), own_(std::move(own)), value_(apply_policy(policy_, own_)) {}

  // Fixed for the agent's run.
  const Policy& policy() const { return policy_; }

  template <bool Exclusive>
  class Guard {
   public:
    explicit Guard(SharedSettings* owner) : owner_(owner) {
      if constexpr (Exclusive) owner_->token_before_write_ = owner_->value_.pair_token;
    }
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release() {
      if (!owner_) return;
      SharedSettings* owner = std::exchange(owner_, nullptr);
      bool token_changed = false;
      if constexpr (Exclusive)
        token_changed = owner->value_.pair_token != owner->token_before_write_;
      owner->lock_.unlock(Exclusive);
      if (token_changed) owner->tell_token_change();
    }
    auto& operator*() const { return value(); }
    auto* operator->() const { return &value(); }

    // Writers: what settings.json is to hold when the record becomes `next` (settings_for_file).
    Settings file_record(const Settings& next) const
      requires Exclusive
    {
      return settings_for_file(owner_->policy_, owner_->own_, next);
    }
    // Writers, once `file` is in settings.json: the record becomes it, with the policy applied.
    void saved(Settings file)
      requires Exclusive
    {
      owner_->value_ = apply_policy(owner_->policy_, file);
      owner_->own_ = std::move(file);
    }

   private:
    auto& value() const {
      if constexpr (Exclusive)
        return owner_->value_;
      else
        return static_cast<const Settings&>(owner_->value_);
    }
    SharedSettings* owner_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  // Blocking forms, for threads that may wait (worker, poller, command tasks).
  ReadGuard read() {
    lock_.lock(false);
    return ReadGuard(this);
  }
  WriteGuard write() {
    lock_.lock(true);
    return WriteGuard(this);
  }
  // Coroutine forms, for the server's connections.
  boost::asio::awaitable<ReadGuard> async_read() {
    co_await lock_.async_lock(false);
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> async_write() {
    co_await lock_.async_lock(true);
    co_return WriteGuard(this);
  }

  // Read access only if it is free now and nobody waits for it: the caller that must not wait.
  std::optional<ReadGuard> try_read() {
    if (!lock_.try_lock(false)) return std::nullopt;
    return std::optional<ReadGuard>(std::in_place, this);
  }

  // A copy taken under the read lock.
  Settings snapshot() { return *read(); }

  // Destroys the coroutines still waiting for the lock (the runtime is shutting down).
  void drop_waiting_coroutines() { lock_.drop_async_waiters(); }

  // Called after each write that changed the pairing token, once the lock is free: the poll
  // loop's, while it runs. Empty: nobody.
  void on_token_change(std::function<void()> call) {
    std::lock_guard lock(watch_mutex_);
    on_token_change_ = std::move(call);
  }

 private:
  void tell_token_change() {
    std::function<void()> call;
    {
      std::lock_guard lock(watch_mutex_);
      call = on_token_change_;
    }
    if (call) call();
  }

  FairRwLock lock_;
  const Policy policy_;
  Settings own_;  // as settings.json holds it
  Settings value_;
  std::optional<std::string> token_before_write_;  // as the current writer found it
  std::mutex watch_mutex_;
  std::function<void()> on_token_change_;
};

using SharedSettingsPtr = std::shared_ptr<SharedSettings>;

}  // namespace config
