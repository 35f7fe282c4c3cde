#include "cups/connection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace cups {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long one wait lasts before the stop and the time limit are looked at again.
constexpr auto kSlice = 250ms;

// The agent has no terminal to ask for a password on: a server that wants one is refused.
const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

}  // namespace

Ipp new_request(ipp_op_t operation) {
  Ipp request(ippNewRequest(operation));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               "ipp://localhost/");
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

Result<Connection> Connection::open(std::chrono::milliseconds limit, std::stop_token stop) {
  // libcups keeps its settings per thread: forget what this thread read before, so a changed
  // CUPS_SERVER or client.conf applies as it would to the next lp.
  cupsSetServer(nullptr);
  cupsSetPasswordCB2(no_password, nullptr);
  const std::string server = cupsServer();
  const int port = ippPort();
  // libcups reports a missing local socket as "Host is down": say what is wrong instead.
  if (struct stat info; server.starts_with('/') && ::stat(server.c_str(), &info) != 0) {
    return fail("Can't reach the CUPS scheduler at " + server + ": " + last_os_error().message);
  }
  // A zero time limit makes the connection object without connecting, so that a failure's
  // errno is kept in it rather than lost in the clean-up.
  http_t* http =
      httpConnect2(server.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1, 0, nullptr);
  if (http == nullptr) {
    return fail("Can't reach the CUPS scheduler at " + server + ": " + cupsLastErrorString());
  }
  Connection connection(http, stop);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto start = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start);
    const auto slice =
        std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(kSlice));
    if (httpReconnect2(http, static_cast<int>(slice.count()), nullptr) == 0) return connection;
    // A refused or missing socket fails at once; only an attempt that ran out of time is retried.
    const bool timed_out = Clock::now() - start >= slice;
    if (!timed_out || stop.stop_requested() || Clock::now() >= deadline) {
      return fail("Can't reach the CUPS scheduler at " + server + ": " +
                  (timed_out ? std::string("no answer") : os_error(httpError(http)).message));
    }
  }
}

Connection::Connection(http_t* http, std::stop_token stop) : http_(http), stop_(std::move(stop)) {
  httpSetTimeout(http_, std::chrono::duration<double>(kSlice).count(), keep_waiting, this);
}

Connection::Connection(Connection&& other) noexcept
    : http_(std::exchange(other.http_, nullptr)), stop_(other.stop_), status_(other.status_) {
  if (http_)
    httpSetTimeout(http_, std::chrono::duration<double>(kSlice).count(), keep_waiting, this);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (http_) httpClose(http_);
    http_ = std::exchange(other.http_, nullptr);
    stop_ = other.stop_;
    status_ = other.status_;
    if (http_)
      httpSetTimeout(http_, std::chrono::duration<double>(kSlice).count(), keep_waiting, this);
  }
  return *this;
}

Connection::~Connection() {
  if (http_) httpClose(http_);
}

int Connection::keep_waiting(http_t*, void* self) {
  const auto* connection = static_cast<const Connection*>(self);
  return !connection->stop_.stop_requested() && Clock::now() < connection->deadline_ ? 1 : 0;
}

Result<Ipp> Connection::request(Ipp request, std::chrono::milliseconds limit) {
  deadline_ = Clock::now() + limit;
  // cupsDoRequest takes the request and frees it.
  Ipp answer(cupsDoRequest(http_, request.release(), "/"));
  status_ = cupsLastError();
  if (!answer || status_ > IPP_STATUS_OK_EVENTS_COMPLETE) {
    if (status_ <= IPP_STATUS_OK_EVENTS_COMPLETE) status_ = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
    return fail(cupsLastErrorString());
  }
  return answer;
}

}  // namespace cups
