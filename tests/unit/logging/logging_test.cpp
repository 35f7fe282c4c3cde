/*
 * Checks the log's line layout, its daily files and its colour switch. The LogLine tests call the
 * formatter directly with fixed times, while the FileLogging fixture installs the real file log
 * into a temporary folder with a clock the test sets. Lines go through the installed guard, and a
 * test reads a file back after resetting the guard, which drains what is still queued.
 */
#include "logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "temp_dir.hpp"

namespace {

using namespace std::chrono;

// Builds a UTC time from calendar parts, since sys_days counts from the system clock's epoch
// without a time zone.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int micros) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         microseconds{micros};
}

TEST(LogLine, HasTheExactPlainLayout) {
  const auto t = at(2025, 3, 7, 14, 5, 9, 123456);
  // The level is right-aligned in five columns, so INFO and WARN follow two spaces and ERROR
  // follows one.
  EXPECT_EQ(
      logging::format_line(t, spdlog::level::info, "print_agent", "Запуск Print Agent...", false),
      "2025-03-07T14:05:09.123456Z  INFO print_agent: Запуск Print Agent...");
  EXPECT_EQ(logging::format_line(t, spdlog::level::warn, "print_agent::server", "x", false),
            "2025-03-07T14:05:09.123456Z  WARN print_agent::server: x");
  // Single digits check the zero padding: 7 microseconds must print as .000007.
  EXPECT_EQ(logging::format_line(at(2025, 1, 2, 3, 4, 5, 7), spdlog::level::err,
                                 "print_agent::queue", "y", false),
            "2025-01-02T03:04:05.000007Z ERROR print_agent::queue: y");
}

TEST(LogLine, ColourWrapsTheLevelAndDimsTheRest) {
  const auto line = logging::format_line(at(2025, 3, 7, 0, 0, 0, 0), spdlog::level::info,
                                         "print_agent", "m", true);
  // The padding space of INFO sits inside the green, the colon inside the dimmed part, and the
  // message stays plain.
  EXPECT_EQ(line,
            "\x1b[2m2025-03-07T00:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mprint_agent:\x1b[0m m");
}

class FileLogging : public ::testing::Test {
 protected:
  // Ends logging while the folder and the clock value it uses still exist.
  void TearDown() override { guard_.reset(); }

  void install(bool color) {
    logging::FileOptions options;
    options.color = color;
    options.now = [this] { return system_clock::time_point(nanoseconds(now_.load())); };
    guard_ = logging::install_file_logging(dir_.path(), options);
  }
  // Stores raw ticks that install() reads back as nanoseconds, so both must use that unit, as
  // libstdc++'s system_clock does.
  void set_now(system_clock::time_point t) { now_ = t.time_since_epoch().count(); }
  std::string day(const char* date) {
    return read_file(dir_ / (std::string("print-agent.log.") + date));
  }

  TempDir dir_;
  std::atomic<long long> now_{0};
  std::unique_ptr<logging::Guard> guard_;
};

TEST_F(FileLogging, WritesInfoAndAboveToTheDayFileAndAppendsOnRestart) {
  set_now(at(2025, 3, 7, 10, 0, 0, 0));
  install(false);
  logging::get().info("first run");
  logging::get("queue").debug("never written");
  logging::get("server").warn("a warning");
  guard_.reset();  // drains

  install(false);
  logging::get().info("second run");
  guard_.reset();

  const std::string text = day("2025-03-07");
  // regex_match must cover the whole file, so a stray debug line or a file truncated by the second
  // install would fail.
  const std::regex layout(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO print_agent: first run
\S+  WARN print_agent::server: a warning
\S+  INFO print_agent: second run
)");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(FileLogging, StartsANewFileAfterMidnightUtc) {
  set_now(at(2025, 3, 7, 23, 59, 59, 0));
  install(false);
  logging::get().info("before midnight");
  // Gets the first line written before the clock moves; otherwise it could still be queued when
  // the day changes.
  logging::flush(seconds(5));
  set_now(at(2025, 3, 8, 0, 0, 1, 0));
  logging::get().info("after midnight");
  guard_.reset();
  EXPECT_NE(day("2025-03-07").find("before midnight"), std::string::npos);
  EXPECT_EQ(day("2025-03-07").find("after midnight"), std::string::npos);
  EXPECT_NE(day("2025-03-08").find("after midnight"), std::string::npos);
}

TEST_F(FileLogging, ColourEscapesOnlyWhenAsked) {
  set_now(at(2025, 3, 7, 1, 0, 0, 0));
  install(true);
  logging::get().info("coloured");
  guard_.reset();
  EXPECT_NE(day("2025-03-07").find("\x1b[32m INFO\x1b[0m"), std::string::npos);
}

TEST_F(FileLogging, UnopenableFileLosesLinesButNeverBlocks) {
  set_now(at(2025, 3, 7, 1, 0, 0, 0));
  std::filesystem::create_directory(dir_ /
                                    "print-agent.log.2025-03-07");  // a folder in the file's place
  install(false);
  // Both the calls and the reset below must return although no line can be stored.
  for (int i = 0; i < 1000; ++i) logging::get().info("lost {}", i);
  guard_.reset();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "print-agent.log.2025-03-07"));
}

TEST(LogColour, NoColorDisablesColourOnlyWhenNonEmpty) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(logging::color_from_environment());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(logging::color_from_environment());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(logging::color_from_environment());
  ::unsetenv("NO_COLOR");
}

}  // namespace
