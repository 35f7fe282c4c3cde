// The waiting pairing request's side of the user's answer: a one-shot channel of one boolean.
// Dropping the PairSession unanswered closes the channel, which the waiter reads as a refusal.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace server {

class PairAnswer {
 public:
  // Called once, with the answer or nothing when the session was dropped.
  explicit PairAnswer(std::function<void(std::optional<bool>)> deliver) : deliver_(std::move(deliver)) {}

  void settle(std::optional<bool> answer) {
    std::function<void(std::optional<bool>)> deliver;
    {
      std::lock_guard lock(mutex_);
      deliver.swap(deliver_);
    }
    if (deliver) deliver(answer);
  }

 private:
  std::mutex mutex_;
  std::function<void(std::optional<bool>)> deliver_;
};

struct PairSession {
  explicit PairSession(std::shared_ptr<PairAnswer> answer) : reply(std::move(answer)) {}
  PairSession(PairSession&&) noexcept = default;
  PairSession& operator=(PairSession&& other) noexcept {
    close();
    reply = std::move(other.reply);
    return *this;
  }
  ~PairSession() { close(); }

  void send(bool confirmed) {
    if (reply) std::exchange(reply, nullptr)->settle(confirmed);
  }

  std::shared_ptr<PairAnswer> reply;

 private:
  void close() {
    if (reply) std::exchange(reply, nullptr)->settle(std::nullopt);
  }
};

}  // namespace server
