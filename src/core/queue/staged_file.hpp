// A downloaded document staged on disk for its queued job: owner-only, created exclusively, and
// removed when the last holder lets go of it (printed, failed, or dropped at a stop), so a large
// document never sits in memory and never outlives its job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace queue {

class StagedFile {
 public:
  // A new empty file in dir (made 0700 if missing), named by a fresh UUID.
  static Result<std::shared_ptr<StagedFile>> create(const std::filesystem::path& dir);
  // Removes what a killed agent left in dir: no job is queued before the agent runs.
  static void clear_leftovers(const std::filesystem::path& dir);

  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  Result<void> append(std::string_view bytes);
  // Closes the file: its bytes are all there for lp.
  Result<void> finish();
  // Renames it in its folder to prefix + its UUID + suffix: lp titles a job after its file, so a
  // cloud job's file is named as a local job's would be.
  Result<void> rename(std::string_view prefix, std::string_view suffix);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  StagedFile(std::filesystem::path path, std::string uuid, int fd)
      : path_(std::move(path)), uuid_(std::move(uuid)), fd_(fd) {}

  std::filesystem::path path_;
  std::string uuid_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace queue
