// The one job queue: unbounded FIFO, any number of senders, one receiver.
// Sending never waits; it is refused only once the receiver is gone.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "queue/staged_file.hpp"

namespace queue {

struct PrintJob {
  std::string printer_name;
  std::string format;  // "pdf" in any case takes the PDF path, anything else is sent raw
  std::string data;    // the document: Base64 text, or its bytes themselves when `decoded`
  std::optional<std::string> job_id;      // cloud jobs only
  std::optional<std::string> pair_token;  // cloud jobs only
  // Held by the worker until the job's outcome has been reported, then released; lets a
  // producer see which of its jobs are still queued or printing.
  std::shared_ptr<void> in_flight;
  std::uint64_t record = 0;  // its entry in the job history; 0: none
  bool decoded = false;      // a cloud download: its bytes never go through Base64
  // A cloud download staged on disk: the document, instead of `data`; removed with the job.
  std::shared_ptr<StagedFile> staged{};
  // lp's "-o" values for a PDF job (its profile's media, scaling, orientation); raw jobs carry
  // their own size and ignore them.
  std::vector<std::string> lp_options{};
};

namespace detail {
struct Channel {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<PrintJob> jobs;
  std::size_t unfinished = 0;  // queued, or taken and not yet done()
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class JobSender {
 public:
  explicit JobSender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {
    attach();
  }
  JobSender(const JobSender& other) : channel_(other.channel_) { attach(); }
  JobSender(JobSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  JobSender& operator=(JobSender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~JobSender() { detach(); }

  // Accepted, or the job handed back because the worker is gone.
  std::expected<void, PrintJob> send(PrintJob job) const {
    {
      std::lock_guard lock(channel_->mutex);
      if (!channel_->receiver_alive) return std::unexpected(std::move(job));
      channel_->jobs.push_back(std::move(job));
      ++channel_->unfinished;
    }
    channel_->ready.notify_one();
    return {};
  }

  // Jobs queued or still in the worker's hands (their outcome not yet reported).
  std::size_t unfinished() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->unfinished;
  }

 private:
  void attach() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  void detach() {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      --channel_->senders;
    }
    channel_->ready.notify_all();
  }
  std::shared_ptr<detail::Channel> channel_;
};

class JobReceiver {
 public:
  explicit JobReceiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  JobReceiver(JobReceiver&&) noexcept = default;
  JobReceiver(const JobReceiver&) = delete;
  ~JobReceiver() { close(); }

  // Waits for the next job; nothing once every sender is gone and the queue is empty, or once
  // stop is requested (the queued jobs then stay where they are).
  std::optional<PrintJob> receive(const std::stop_token& stop = {}) {
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait(lock, stop,
                         [&] { return !channel_->jobs.empty() || channel_->senders == 0; });
    if (stop.stop_requested() || channel_->jobs.empty()) return std::nullopt;
    PrintJob job = std::move(channel_->jobs.front());
    channel_->jobs.pop_front();
    return job;
  }

  // The job last received is finished: printed (or failed) and reported.
  void done() {
    std::lock_guard lock(channel_->mutex);
    if (channel_->unfinished > 0) --channel_->unfinished;
  }

  // Refuses every later job and drops the queued ones; returns how many were dropped.
  std::size_t close() {
    if (!channel_) return 0;
    std::deque<PrintJob> dropped;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->receiver_alive = false;
      channel_->unfinished -= std::min(channel_->unfinished, channel_->jobs.size());
      dropped.swap(channel_->jobs);
    }
    return dropped.size();  // destroyed outside the lock: a job's marker may take another lock
  }

 private:
  std::shared_ptr<detail::Channel> channel_;
};

inline std::pair<JobSender, JobReceiver> make_job_queue() {
  auto channel = std::make_shared<detail::Channel>();
  return {JobSender(channel), JobReceiver(channel)};
}

}  // namespace queue
