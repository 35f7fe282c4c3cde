// The job history kept across runs: the recent records in one owner-only file of the state
// folder, replaced whole and atomically, so that after a restart (an update, a crash) a job is
// still found by its client_ref and still followed to its end. A thread of its own writes the
// file shortly after changes: nobody who changes the history waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "cups/job_history.hpp"

namespace cups {

// Records older than this (by when they were queued) are not kept across runs.
inline constexpr std::chrono::hours kKeptFor{24};

// Of the records, newest first as JobHistory::list gives them: the newest `limit` that were
// queued within kKeptFor of now, oldest first.
std::vector<JobRecord> records_to_keep(const std::vector<JobRecord>& newest_first, TimePoint now,
                                       std::size_t limit = JobHistory::kCapacity);

// The file's text, and back: {"jobs":[…]} oldest first, times in milliseconds since the epoch.
std::string history_to_text(const std::vector<JobRecord>& records);
// Records with ascending, consecutive ids; an error that says what is wrong with the text.
Result<std::vector<JobRecord>> history_from_text(std::string_view text);

// Nothing when there is no file yet; an error when it can't be read or is damaged.
Result<std::vector<JobRecord>> load_history(const std::filesystem::path& file);

// Records read back from an earlier run, made fit to go on: one still in the agent's queue when
// that run ended may or may not have reached CUPS ("unknown").
void settle_restored(std::vector<JobRecord>& records, TimePoint now);

// Whether the follower has to go on asking CUPS about the record.
bool still_followed(const JobRecord& record);

class HistoryKeeper {
 public:
  // Writes `history` to `file` (its folder created owner-only) `delay` after a change, so that
  // a burst of changes is one write.
  HistoryKeeper(std::shared_ptr<JobHistory> history, std::filesystem::path file,
                std::chrono::milliseconds delay = std::chrono::milliseconds(250));
  ~HistoryKeeper();
  HistoryKeeper(const HistoryKeeper&) = delete;
  HistoryKeeper& operator=(const HistoryKeeper&) = delete;

  void start();
  // Any thread; never waits for the disk.
  void changed();
  // Writes what changed since the last write, now, and joins the thread. Idempotent.
  void stop();

 private:
  void run();
  void write();

  std::shared_ptr<JobHistory> history_;
  std::filesystem::path file_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dirty_ = false;
  bool stopping_ = false;
  bool failing_ = false;  // the last write failed (said once, at WARN)
  std::thread thread_;
};

}  // namespace cups
