/*
 * Keeps the job history in a JSON file across runs. Going out, HistoryKeeper's thread waits for
 * changed(), lets a burst settle, then trims the list with records_to_keep and replaces the file.
 * Coming in, load_history checks the text record by record and refuses the whole of it at the
 * first fault; settle_restored and still_followed deal with jobs that the last run left
 * unfinished. The mutex guards the dirty and stopping flags, while write() runs without it, on the
 * keeper's thread or in stop() after the join.
 */
#include "cups/history_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/json_strict.hpp"
#include "base/private_file.hpp"
#include "logging.hpp"

namespace cups {

namespace {

using Millis = std::chrono::milliseconds;

// Anything finer than a millisecond is cut off, so a time read back can differ slightly from the
// one saved.
std::int64_t to_millis(TimePoint time) {
  return std::chrono::duration_cast<Millis>(time.time_since_epoch()).count();
}

TimePoint from_millis(std::int64_t millis) { return TimePoint(Millis(millis)); }

ordered_json record_to_json(const JobRecord& job) {
  ordered_json fields = job_fields(job, [](TimePoint at) { return ordered_json(to_millis(at)); });
  ordered_json answer = nullptr;
  if (job.answer) {
    // A missing error is written as null, not left out: the reader faults an answer without the
    // key.
    answer = {
        {"status", job.answer->status},
        {"error", job.answer->error ? ordered_json(*job.answer->error) : ordered_json(nullptr)}};
  }
  fields["answer"] = std::move(answer);
  return fields;
}

// Reads one record's members, remembering the first that is missing or of the wrong type.
class Fields {
 public:
  explicit Fields(const ordered_json& object) : object_(object) {}

  const std::string& fault() const { return fault_; }

  std::string text(const char* key) {
    const ordered_json* value = find(key);
    // A fault doesn't stop the reading: the comma expression notes it and a blank value is
    // returned, so the caller has to look at fault() before using what it read.
    if (value == nullptr || !value->is_string()) return wrong(key, "a string"), std::string();
    return value->get<std::string>();
  }
  std::optional<std::string> optional_text(const char* key) {
    const ordered_json* value = find(key);
    // Null means no value, but the key must be there: a missing one goes on to text(), which notes
    // the fault.
    if (value != nullptr && value->is_null()) return std::nullopt;
    return text(key);
  }
  std::uint64_t count(const char* key) {
    const ordered_json* value = find(key);
    if (value == nullptr || !value->is_number_unsigned()) return wrong(key, "a count"), 0;
    return value->get<std::uint64_t>();
  }
  std::optional<std::uint64_t> optional_count(const char* key) {
    const ordered_json* value = find(key);
    if (value != nullptr && value->is_null()) return std::nullopt;
    return count(key);
  }
  TimePoint time(const char* key) {
    const ordered_json* value = find(key);
    if (value == nullptr || !value->is_number_integer()) return wrong(key, "a time"), TimePoint{};
    return from_millis(value->get<std::int64_t>());
  }
  std::optional<TimePoint> optional_time(const char* key) {
    const ordered_json* value = find(key);
    if (value != nullptr && value->is_null()) return std::nullopt;
    return time(key);
  }
  std::optional<int> optional_job_id(const char* key) {
    const ordered_json* value = find(key);
    if (value != nullptr && value->is_null()) return std::nullopt;
    const std::uint64_t id = count(key);
    // Checked before the cast: with a 32-bit int, 2147483647 passes and 2147483648 is a fault. If
    // count() failed, the id is 0 and passes, but the fault already noted stays.
    if (id > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      return wrong(key, "a CUPS job id"), std::nullopt;
    return static_cast<int>(id);
  }
  std::optional<PrintAnswer> answer(const char* key) {
    const ordered_json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_object()) return wrong(key, "an answer"), std::nullopt;
    // The nested reader has its own fault, so trouble inside is reported as one fault of the outer
    // key.
    Fields inner(*value);
    PrintAnswer answer{.status = static_cast<unsigned>(inner.count("status")),
                       .error = inner.optional_text("error")};
    if (!inner.fault().empty() || answer.status < 100 || answer.status > 599)
      return wrong(key, "an answer"), std::nullopt;
    return answer;
  }

 private:
  const ordered_json* find(const char* key) {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  void wrong(const char* key, const char* expected) {
    if (fault_.empty()) fault_ = std::string("`") + key + "` is not " + expected;
  }

  const ordered_json& object_;
  std::string fault_;
};

Result<JobRecord> record_from_json(const ordered_json& value) {
  if (!value.is_object()) return fail("a job is not an object");
  Fields fields(value);
  // A braced list is evaluated in order, so the fault reported is that of the first bad member
  // listed here.
  JobRecord job{.id = fields.count("id"),
                .source = fields.text("source"),
                .cloud_job_id = fields.optional_text("cloud_job_id"),
                .profile = fields.text("profile"),
                .printer = fields.text("printer"),
                .format = fields.text("format"),
                .size = fields.optional_count("size"),
                .client_ref = fields.optional_text("client_ref"),
                .queued_at = fields.time("queued_at"),
                .sent_at = fields.optional_time("sent_at"),
                .ended_at = fields.optional_time("ended_at"),
                .cups_job_id = fields.optional_job_id("cups_job_id"),
                .state = fields.text("state"),
                .reason = fields.text("reason"),
                .message = fields.text("message"),
                .answer = fields.answer("answer")};
  if (!fields.fault().empty()) return fail("job " + std::to_string(job.id) + ": " + fields.fault());
  // Tested after the faults, since an unreadable id also comes back as 0.
  if (job.id == 0) return fail("a job has the id 0");
  return job;
}

}  // namespace

std::vector<JobRecord> records_to_keep(const std::vector<JobRecord>& newest_first, TimePoint now,
                                       std::size_t limit) {
  const TimePoint oldest = now - kKeptFor;
  std::vector<JobRecord> kept;
  for (const auto& record : newest_first) {
    // Stopping at the first record that is too old, instead of skipping it, leaves no gap in the
    // ids, which history_from_text would refuse. With recent jobs 9, 8, 7, 6 and a limit of 3, the
    // result is 7, 8, 9.
    if (kept.size() == limit || record.queued_at < oldest) break;
    kept.push_back(record);
  }
  std::ranges::reverse(kept);
  return kept;
}

std::string history_to_text(const std::vector<JobRecord>& records) {
  ordered_json jobs = ordered_json::array();
  for (const auto& record : records) jobs.push_back(record_to_json(record));
  return dump_compact(ordered_json{{"jobs", std::move(jobs)}}) + "\n";
}

Result<std::vector<JobRecord>> history_from_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error().description);
  auto jobs = parsed->is_object() ? parsed->find("jobs") : parsed->end();
  if (jobs == parsed->end() || !jobs->is_array()) return fail("no list of jobs");
  std::vector<JobRecord> records;
  records.reserve(jobs->size());
  for (const auto& value : *jobs) {
    auto record = record_from_json(value);
    if (!record) return std::unexpected(record.error());
    // The first id may be any but 0; after that 4, 5, 6 loads, while 4, 6 fails the whole file.
    if (!records.empty() && record->id != records.back().id + 1)
      return fail("job " + std::to_string(record->id) + " does not follow job " +
                  std::to_string(records.back().id));
    records.push_back(std::move(*record));
  }
  return records;
}

Result<std::vector<JobRecord>> load_history(const std::filesystem::path& file) {
  std::error_code ec;
  // No file yet is an empty history. When the check itself fails, opening the file is still tried
  // and decides.
  if (!std::filesystem::exists(file, ec) && !ec) return std::vector<JobRecord>{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(last_os_error());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(last_os_error());
  return history_from_text(text);
}

void settle_restored(std::vector<JobRecord>& records, TimePoint now) {
  for (auto& record : records) {
    // Other states stay as they were; a job that CUPS already has may still be followed.
    if (record.state != "queued") continue;
    record.state = "unknown";
    record.message = "The agent stopped while this job was in its queue";
    record.ended_at = now;
  }
}

bool still_followed(const JobRecord& record) {
  return record.cups_job_id.has_value() && !is_end_state(record.state);
}

HistoryKeeper::HistoryKeeper(std::shared_ptr<JobHistory> history, std::filesystem::path file,
                             std::chrono::milliseconds delay)
    : history_(std::move(history)), file_(std::move(file)), delay_(delay) {}

HistoryKeeper::~HistoryKeeper() { stop(); }

void HistoryKeeper::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void HistoryKeeper::changed() {
  {
    std::lock_guard lock(mutex_);
    if (dirty_) return;  // the write to come takes this change too
    dirty_ = true;
  }
  wake_.notify_one();
}

void HistoryKeeper::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  // After the join the thread can't be in write() any more, and if it left with a change pending,
  // dirty_ is still set.
  if (thread_.joinable()) thread_.join();
  bool pending;
  {
    std::lock_guard lock(mutex_);
    pending = dirty_;
    dirty_ = false;
  }
  if (pending) write();  // changed after the thread's last write, or it never ran
}

void HistoryKeeper::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return dirty_ || stopping_; });
    if (stopping_) return;  // stop() writes what is left
    // A burst of changes (a job queued, sent, followed) is one write.
    wake_.wait_for(lock, delay_, [&] { return stopping_; });
    if (stopping_) return;
    // Cleared before the list is read: a change during the write sets it again and brings another
    // write.
    dirty_ = false;
    lock.unlock();
    write();
    lock.lock();
  }
}

void HistoryKeeper::write() {
  auto kept = records_to_keep(history_->list(), std::chrono::system_clock::now());
  Result<void> written = create_private_dirs(file_.parent_path());
  if (written) written = replace_private_file(file_, history_to_text(kept));
  auto& log = logging::get("cups");
  // Logged only when the outcome changes: after a good write, two failures and a success give one
  // warning and one info line. A failed write is not repeated by itself; the next change writes
  // the whole list again.
  if (!written && !failing_) {
    log.warn("Can't keep the job history in {}: {}", file_.string(), written.error().message);
  } else if (written && failing_) {
    log.info("The job history is kept in {} again", file_.string());
  }
  failing_ = !written;
}

}  // namespace cups
