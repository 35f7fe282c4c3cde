// The server's open connections: a cap on how many are served at once, and room kept for new
// ones by closing the connection that has waited longest for its next request.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace server {

// The soft open-files limit after raising it as far as the hard limit allows.
std::uint64_t raise_open_files_limit();

// How many connections may be open: the wanted cap, lowered so that the agent's other
// descriptors (log, lp's pipes, the cloud's sockets, the desktop's windows) always fit.
std::size_t connection_cap(std::size_t wanted, std::uint64_t open_files_limit);

class Connections : public std::enable_shared_from_this<Connections> {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  explicit Connections(std::size_t cap) : cap_(cap), headroom_(std::max<std::size_t>(1, cap / 8)) {}

  // Idle: waiting for a request with none of it read yet. Set by the connection itself twice
  // a request, so without the table's lock.
  class IdleFlag {
   public:
    void set(bool idle) {
      if (idle) since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      idle_.store(idle, std::memory_order_release);
    }
    bool idle() const { return idle_.load(std::memory_order_acquire); }
    Clock::rep since() const { return since_.load(std::memory_order_relaxed); }

   private:
    std::atomic<bool> idle_{false};
    std::atomic<Clock::rep> since_{0};
  };
  struct Place {
    Id id;
    IdleFlag* idle;  // valid until remove(id)
  };

  // A new connection: its place, or nothing when every place is taken by a connection that is
  // not idle. Once fewer than the headroom are free, the longest-idle connection is closed.
  std::optional<Place> admit(boost::asio::any_io_executor executor);
  // How to close the connection; called on its executor.
  void attach(Id id, std::function<void()> close);
  void remove(Id id);

  std::size_t open() const;
  std::size_t cap() const { return cap_; }

 private:
  struct Entry {
    explicit Entry(boost::asio::any_io_executor e) : executor(std::move(e)) {}
    boost::asio::any_io_executor executor;
    std::function<void()> close;
    IdleFlag idle;
    bool closing = false;
  };
  bool close_longest_idle();  // mutex held

  const std::size_t cap_;
  const std::size_t headroom_;
  mutable std::mutex mutex_;
  std::map<Id, Entry> entries_;  // nodes stay put: a connection holds its flag by address
  std::size_t closing_ = 0;
  Id next_ = 0;
};

}  // namespace server
