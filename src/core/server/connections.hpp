// The server's open connections: a cap on how many are served at once, and room kept for new
// ones by closing the connection that has waited longest for its next request.
#pragma once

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

  explicit Connections(std::size_t cap) : cap_(cap), headroom_(std::max<std::size_t>(1, cap / 8)) {}

  // A new connection: its place, or nothing when every place is taken by a connection that is
  // not idle. Once fewer than the headroom are free, the longest-idle connection is closed.
  std::optional<Id> admit(boost::asio::any_io_executor executor);
  // How to close the connection; called on its executor.
  void attach(Id id, std::function<void()> close);
  // Idle: waiting for a request with none of it read yet.
  void set_idle(Id id, bool idle);
  void remove(Id id);

  std::size_t open() const;
  std::size_t cap() const { return cap_; }

 private:
  struct Entry {
    boost::asio::any_io_executor executor;
    std::function<void()> close;
    bool idle = false;
    bool closing = false;
    std::chrono::steady_clock::time_point idle_since;
  };
  bool close_longest_idle();  // mutex held

  const std::size_t cap_;
  const std::size_t headroom_;
  mutable std::mutex mutex_;
  std::map<Id, Entry> entries_;
  std::size_t closing_ = 0;
  Id next_ = 0;
};

}  // namespace server
