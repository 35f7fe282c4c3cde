/*
 * Carries log events to one file per UTC day without making the caller wait for the disk. Loggers
 * made by get() share one root sink; once install_file_logging() has put a FileSink there, the
 * caller's thread formats each event and queues it in Writer, whose own thread writes the lines in
 * batches. The Guard holds the lasting reference to the Writer, while the sink and flush() reach
 * it through weak ones, so events logged after the Guard is gone are dropped.
 */
#include "logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace logging {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view kCrate = "print_agent";

std::string utc_date(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// All loggers write through this one sink; file logging is added to it once installed.
std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink() {
  // Built on first use, so get() works whenever it is first called, and loggers made before file
  // logging is installed gain the file too.
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

}  // namespace

// Owns the file. Formatted lines arrive through a bounded queue and are written in order.
class Writer {
 public:
  Writer(fs::path dir, FileOptions options) : dir_(std::move(dir)), options_(std::move(options)) {
    // Started in the body, when all the members that loop() uses have been constructed.
    thread_ = std::thread([this] { loop(); });
  }
  ~Writer() { stop(); }

  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      // Nothing is accepted after stop(), so the thread's last drain has an end. The capacity
      // counts queued lines, not the batch being written.
      if (stopped_ || queue_.size() >= options_.capacity) return;
      queue_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      // The Guard stops the writer and the destructor calls this again; the second call has
      // nothing left to do.
      if (stopped_) return;
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void flush(milliseconds limit) {
    std::unique_lock lock(mutex_);
    // An empty queue isn't enough: loop() swaps the lines out before it writes them, and writing_
    // covers that gap. The caller isn't told whether the wait ended by draining or by the limit.
    drained_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
  }

  bool color() const { return options_.color; }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopped and drained
      std::deque<std::string> batch;
      // Taking the whole queue under the lock and writing it unlocked keeps push() from waiting on
      // the disk.
      batch.swap(queue_);
      writing_ = true;
      lock.unlock();
      for (auto& line : batch) write(line);
      // Comes before drained_ is signalled, so that lines don't still sit in stdio's buffer when
      // flush() returns.
      if (file_) std::fflush(file_);
      lock.lock();
      writing_ = false;
      drained_.notify_all();
    }
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  void write(const std::string& line) {
    const std::string today = utc_date(options_.now());
    // The date is that of writing, not of the event: a line stamped 23:59:59 but written after
    // midnight goes into the new day's file. After a failed open file_ is null, so the next line
    // tries again.
    if (today != file_date_ || !file_) {
      if (file_) std::fclose(file_);
      // "a" appends, so a restart on the same day continues the file; "e" keeps programs started
      // by exec from inheriting the descriptor.
      file_ = std::fopen((dir_ / ("print-agent.log." + today)).c_str(), "ae");
      file_date_ = today;
    }
    if (file_) std::fwrite(line.data(), 1, line.size(), file_);  // a failed write loses the line
  }

  fs::path dir_;
  FileOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<std::string> queue_;
  bool stopped_ = false;
  bool writing_ = false;
  std::FILE* file_ = nullptr;
  std::string file_date_;
  std::thread thread_;
};

namespace {

std::weak_ptr<Writer>& installed_writer() {
  static std::weak_ptr<Writer> writer;
  return writer;
}

// Formats on the caller's thread and hands the line to the writer; never blocks on the file.
class FileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FileSink(std::weak_ptr<Writer> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The shared pointer keeps the Writer alive through this call even if the Guard lets go
    // meanwhile.
    auto writer = writer_.lock();
    if (!writer) return;
    std::string line =
        format_line(msg.time, msg.level, {msg.logger_name.data(), msg.logger_name.size()},
                    {msg.payload.data(), msg.payload.size()}, writer->color());
    line += '\n';
    writer->push(std::move(line));
  }
  void flush_() override {}

 private:
  std::weak_ptr<Writer> writer_;
};

}  // namespace

Guard::Guard(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
Guard::~Guard() {
  if (writer_) writer_->stop();
}

spdlog::logger& get(std::string_view module) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::string name(kCrate);
  if (!module.empty()) name.append("::").append(module);
  std::lock_guard lock(mutex);
  auto it = loggers.find(name);
  if (it == loggers.end()) {
    auto made = std::make_shared<spdlog::logger>(name, root_sink());
    made->set_level(spdlog::level::info);
    it = loggers.emplace(name, std::move(made)).first;
  }
  // Entries are never removed from the map, so callers may keep the reference.
  return *it->second;
}

std::unique_ptr<Guard> install_file_logging(const fs::path& dir, FileOptions options) {
  auto writer = std::make_shared<Writer>(dir, std::move(options));
  installed_writer() = writer;
  // Replaces the sink list instead of adding to it, so a second installation doesn't write lines
  // twice.
  root_sink()->set_sinks({std::make_shared<FileSink>(writer)});
  return std::make_unique<Guard>(std::move(writer));
}

bool color_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

std::string format_line(system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message, bool color) {
  // Both tables follow the order of spdlog's levels: trace, debug, info, warn, err, critical, off.
  // Critical shares the name and colour of err, and names are padded to five characters so that
  // targets line up.
  static constexpr const char* kLevels[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                            "ERROR", "ERROR", "     "};
  static constexpr const char* kColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                            "\x1b[31m", "\x1b[31m", ""};
  constexpr const char* dim = "\x1b[2m";
  constexpr const char* reset = "\x1b[0m";

  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count() % 1'000'000;
  const std::time_t secs = system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros < 0 ? micros + 1'000'000 : micros));

  const auto index = static_cast<std::size_t>(level);
  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (color) {
    line.append(dim).append(stamp).append(reset).append(" ");
    line.append(kColors[index]).append(kLevels[index]).append(reset).append(" ");
    line.append(dim).append(target).append(":").append(reset).append(" ");
  } else {
    line.append(stamp).append(" ").append(kLevels[index]).append(" ").append(target).append(": ");
  }
  line.append(message);
  return line;
}

void flush(milliseconds limit) {
  if (auto writer = installed_writer().lock()) writer->flush(limit);
}

void LogFailure::operator()(std::exception_ptr failure) const {
  // std::rethrow_exception needs a non-null pointer; null here means that no exception ended the
  // task.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    get(module).error("{} ended by an exception: {}", task, error.what());
  } catch (...) {
    get(module).error("{} ended by an exception of an unknown type", task);
  }
}

}  // namespace logging
