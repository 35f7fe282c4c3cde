// The part of a Shell that every real shell has alike: the per-user folders, from AppDirs.
#pragma once

#include <utility>

#include "platform/app_dirs.hpp"
#include "shell.hpp"

namespace platform {

class DirsShell : public Shell {
 public:
  explicit DirsShell(Result<AppDirs> dirs) : dirs_(std::move(dirs)) {}

  Result<std::filesystem::path> config_dir() override { return dir(&AppDirs::config); }
  Result<std::filesystem::path> cache_dir() override { return dir(&AppDirs::cache); }
  Result<std::filesystem::path> log_dir() override { return dir(&AppDirs::log); }
  Result<std::filesystem::path> state_dir() override { return dir(&AppDirs::state); }

 protected:
  const Result<AppDirs>& dirs() const { return dirs_; }

 private:
  Result<std::filesystem::path> dir(std::filesystem::path AppDirs::* member) const {
    if (!dirs_) return std::unexpected(dirs_.error());
    return (*dirs_).*member;
  }

  Result<AppDirs> dirs_;
};

}  // namespace platform
