/*
 * Formats a time point as fixed-layout UTC text, using gmtime_r for the calendar fields.
 */
#include "base/time_text.hpp"

#include <cstdio>
#include <ctime>

namespace base {

std::string format_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounding down keeps the millisecond part within 0 to 999 before 1970 too: -1 ms becomes second
  // -1 plus 999.
  const auto ms = floor<milliseconds>(time);
  const std::time_t secs = system_clock::to_time_t(floor<seconds>(ms));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((ms - floor<seconds>(ms)).count()));
  return stamp;
}

}  // namespace base
