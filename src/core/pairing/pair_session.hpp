// The waiting pairing request's side of the user's answer: a one-shot channel of one boolean.
// Dropping the PairSession unanswered closes the channel, which the waiter reads as a refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pairing {

class PairAnswer {
 public:
  // The waiter is held weakly: once the waiting request is gone (its page hung up), settling
  // finds no one and drops the value. deliver runs at most once, with the answer or with nothing
  // when the session was dropped, while the waiter is kept alive for it.
  PairAnswer(std::weak_ptr<void> waiter, std::function<void(std::optional<bool>)> deliver)
      : waiter_(std::move(waiter)), deliver_(std::move(deliver)) {}

  void settle(std::optional<bool> answer) {
    std::function<void(std::optional<bool>)> deliver;
    {
      std::lock_guard lock(mutex_);
      deliver.swap(deliver_);
    }
    if (!deliver) return;
    if (auto alive = waiter_.lock()) deliver(answer);
  }

  // Whether a request still waits on this answer.
  bool waiter_alive() const { return !waiter_.expired(); }

 private:
  std::weak_ptr<void> waiter_;
  std::mutex mutex_;
  std::function<void(std::optional<bool>)> deliver_;
};

struct PairSession {
  explicit PairSession(std::shared_ptr<PairAnswer> answer, std::uint64_t serial_ = 0,
                       std::string app_name_ = {})
      : reply(std::move(answer)), serial(serial_), app_name(std::move(app_name_)) {}
  PairSession(PairSession&&) noexcept = default;
  PairSession& operator=(PairSession&& other) noexcept {
    close();
    reply = std::move(other.reply);
    serial = other.serial;
    app_name = std::move(other.app_name);
    return *this;
  }
  ~PairSession() { close(); }

  void send(bool confirmed) {
    if (reply) std::exchange(reply, nullptr)->settle(confirmed);
  }

  std::shared_ptr<PairAnswer> reply;
  // Which request this is and the name it gave: what a terminal shows when it answers instead
  // of the dialog.
  std::uint64_t serial = 0;
  std::string app_name;

 private:
  void close() {
    if (reply) std::exchange(reply, nullptr)->settle(std::nullopt);
  }
};

}  // namespace pairing
