// One connection to the CUPS scheduler that lp prints to, for IPP requests through libcups.
// The server is looked up afresh for every connection (CUPS_SERVER, then client.conf, then the
// local default), as lp does for every job, so what we read is always where the jobs went.
// Every wait is cut into short slices so that a time limit or the agent's stop ends it.
#pragma once

#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.hpp"

namespace cups {

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// A request for the scheduler as a whole ("ipp://localhost/"), with the user it is made for.
Ipp new_request(ipp_op_t operation);

class Connection {
 public:
  // Connects within `limit`; a stop requested ends the attempt, and every later request on the
  // connection, within a slice.
  static Result<Connection> open(std::chrono::milliseconds limit, std::stop_token stop = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends the request and returns the answer. A transport failure or an IPP error status is an
  // error holding CUPS's own text; `status()` then says which IPP status it was.
  Result<Ipp> request(Ipp request, std::chrono::milliseconds limit);

  // The IPP status of the last answer (a transport failure reads as a server error).
  ipp_status_t status() const { return status_; }

 private:
  Connection(http_t* http, std::stop_token stop);
  static int keep_waiting(http_t* http, void* self);

  http_t* http_ = nullptr;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point deadline_{};
  ipp_status_t status_ = IPP_STATUS_OK;
};

}  // namespace cups
