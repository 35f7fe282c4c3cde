#include "queue/cleaner.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fake_shell.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using queue::FileTime;

const FileTime kPass = FileTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));

class CleanerTest : public ::testing::Test {
 protected:
  CleanerTest() {
    std::filesystem::create_directories(shell_->cache_path);
    options_.now = [] { return kPass; };
    options_.birth_time = [this](const std::filesystem::path& path) -> std::optional<FileTime> {
      auto it = created_.find(path.filename().string());
      if (it == created_.end()) return std::nullopt;
      return it->second;
    };
  }
  void file(const std::string& name, std::optional<FileTime> created) {
    write_file(shell_->cache_path / name, "x");
    if (created) created_[name] = *created;
  }
  bool exists(const std::string& name) const {
    return std::filesystem::exists(shell_->cache_path / name);
  }

  TempDir root_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>(root_.path());
  queue::CleanerOptions options_;
  std::map<std::string, FileTime> created_;
};

TEST_F(CleanerTest, DeletesRegularFilesCreatedStrictlyMoreThanHalfAnHourBeforeThePass) {
  file("print_old.pdf", kPass - 31min);
  file("other.txt", kPass - 1801s);
  file("print_young.pdf", kPass - 29min);
  file("exactly.pdf", kPass - 1800s);
  file("future.pdf", kPass + 1h);
  file("no_btime.pdf", std::nullopt);
  // A subdirectory and what it holds stay, however old.
  std::filesystem::create_directories(shell_->cache_path / "sub");
  write_file(shell_->cache_path / "sub" / "print_old.pdf", "x");
  created_["sub"] = kPass - 2h;
  // A link to an old file: the test follows it, the birth time is the link's own, and the link
  // (not its target) is what goes.
  write_file(root_ / "target.pdf", "x");
  std::filesystem::create_symlink(root_ / "target.pdf", shell_->cache_path / "link.pdf");
  created_["link.pdf"] = kPass - 2h;

  queue::clean_cache_once(*shell_, options_);

  EXPECT_FALSE(exists("print_old.pdf"));
  EXPECT_FALSE(exists("other.txt"));
  EXPECT_TRUE(exists("print_young.pdf"));
  EXPECT_TRUE(exists("exactly.pdf"));
  EXPECT_TRUE(exists("future.pdf"));
  EXPECT_TRUE(exists("no_btime.pdf"));
  EXPECT_TRUE(exists("sub/print_old.pdf"));
  EXPECT_FALSE(std::filesystem::is_symlink(shell_->cache_path / "link.pdf"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "target.pdf"));

  // The young file goes at a later pass.
  options_.now = [] { return kPass + 2min; };
  queue::clean_cache_once(*shell_, options_);
  EXPECT_FALSE(exists("print_young.pdf"));
  EXPECT_FALSE(exists("exactly.pdf"));
}

TEST_F(CleanerTest, LoopPausesBeforeEveryPassAndSurvivesAMissingDirectory) {
  file("a.pdf", kPass - 1h);
  std::vector<std::chrono::milliseconds> pauses;
  options_.sleep = [&](std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    switch (pauses.size()) {
      case 1:
        EXPECT_TRUE(exists("a.pdf"));  // no pass before the first pause
        return true;
      case 2:
        EXPECT_FALSE(exists("a.pdf"));
        std::filesystem::remove_all(shell_->cache_path);  // the next pass finds no directory
        return true;
      case 3:
        std::filesystem::create_directories(shell_->cache_path);
        file("b.pdf", kPass - 1h);
        return true;
      default:
        EXPECT_FALSE(exists("b.pdf"));
        return false;
    }
  };
  queue::run_cleaner(*shell_, options_);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>(4, 900s)));

  // A resolver error skips the pass.
  file("c.pdf", kPass - 1h);
  shell_->dirs_fail = true;
  queue::clean_cache_once(*shell_, options_);
  EXPECT_TRUE(exists("c.pdf"));
}

TEST_F(CleanerTest, ReadsRealBirthTimes) {
  const auto path = shell_->cache_path / "fresh.pdf";
  const auto before = std::chrono::system_clock::now();
  write_file(path, "x");
  const auto created = queue::birth_time(path);
  if (!created) GTEST_SKIP() << "this file system records no birth time";
  // Coarse file-system clocks may round down a little.
  EXPECT_GE(*created, before - 1s);
  EXPECT_LE(*created, std::chrono::system_clock::now());

  // With the real reader: kept at the pass right after creation, deleted 1801 s later.
  queue::CleanerOptions real;
  real.now = [&] { return *created + 1800s; };
  queue::clean_cache_once(*shell_, real);
  EXPECT_TRUE(std::filesystem::exists(path));
  real.now = [&] { return *created + 1801s; };
  queue::clean_cache_once(*shell_, real);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(queue::birth_time(path));
}

}  // namespace
