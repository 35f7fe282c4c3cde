/*
 * Passes the follower's requests on to the free functions of the same names, giving each the one
 * libcups connection held here. open() must have succeeded before a request is made, since the
 * requests use the connection without testing for it; close() or a failed open() leaves none.
 */
#include "cups/follower_ipp.hpp"

#include "cups/connection.hpp"

namespace cups {

namespace {

class LibcupsIpp final : public FollowerIpp {
 public:
  Result<void> open(std::chrono::milliseconds limit, std::stop_token stop) override {
    // Dropped before the attempt, so a failed open never leaves the old connection in use.
    cups_.reset();
    auto opened = Connection::open(limit, std::move(stop));
    if (!opened) return std::unexpected(opened.error());
    cups_.emplace(std::move(*opened));
    return {};
  }
  void close() override { cups_.reset(); }

  Result<int> create_subscription(std::chrono::seconds lease,
                                  std::chrono::milliseconds limit) override {
    // The namespace is spelled out because the member function hides the free one of the same
    // name.
    return cups::create_subscription(*cups_, lease, limit);
  }
  Result<void> renew_subscription(int subscription, std::chrono::seconds lease,
                                  std::chrono::milliseconds limit) override {
    return cups::renew_subscription(*cups_, subscription, lease, limit);
  }
  Result<void> cancel_subscription(int subscription, std::chrono::milliseconds limit) override {
    return cups::cancel_subscription(*cups_, subscription, limit);
  }
  Result<Notifications> notifications(int subscription, int sequence,
                                      std::chrono::milliseconds limit) override {
    return cups::notifications(*cups_, subscription, sequence, limit);
  }
  Result<std::optional<JobStatus>> job_status(int job_id,
                                              std::chrono::milliseconds limit) override {
    return cups::job_status(*cups_, job_id, limit);
  }
  Result<std::vector<PrinterStatus>> printer_statuses(std::chrono::milliseconds limit) override {
    return cups::printer_statuses(*cups_, limit);
  }

  ipp_status_t status() const override {
    // With no connection this reads like a transport failure, so callers needn't tell the two
    // apart.
    return cups_ ? cups_->status() : IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  }

 private:
  std::optional<Connection> cups_;
};

}  // namespace

std::unique_ptr<FollowerIpp> libcups_follower_ipp() { return std::make_unique<LibcupsIpp>(); }

}  // namespace cups
