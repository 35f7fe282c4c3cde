// Print requests that wait for another one with the same client_ref: the first takes the job's
// record at once and answers when it has queued the job (or failed to); those that come while
// it works wait for that answer and give it too. On the server's one I/O thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cups/job_history.hpp"

namespace server {

class PrintWait {
 public:
  explicit PrintWait(const boost::asio::any_io_executor& executor);

  // The first request's answer once it has one; nothing when that request was abandoned.
  boost::asio::awaitable<std::optional<cups::PrintAnswer>> answer();

 private:
  friend class PrintWaits;
  boost::asio::steady_timer wake_;  // never expires: cancelled when the answer is there
  bool done_ = false;
  std::optional<cups::PrintAnswer> answer_;
};

class PrintWaits {
 public:
  // The first request with this client_ref is at work; it holds what is returned until it
  // calls close.
  std::shared_ptr<PrintWait> open(const std::string& client_ref,
                                  const boost::asio::any_io_executor& executor);
  // The first request's wait, while it works.
  std::shared_ptr<PrintWait> find(const std::string& client_ref);
  // Its answer, or nothing when it gave up: every request waiting on it goes on.
  void close(const std::string& client_ref, PrintWait& wait,
             std::optional<cups::PrintAnswer> answer);

 private:
  // Weak: a first request dropped by a stop takes its wait with it.
  std::map<std::string, std::weak_ptr<PrintWait>> waits_;
};

}  // namespace server
