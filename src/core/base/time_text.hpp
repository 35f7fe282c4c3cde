// Times as the agent writes them for its pages and its local API.
#pragma once

#include <chrono>
#include <string>

namespace base {

// RFC 3339 in UTC with milliseconds: "2025-03-01T09:30:00.250Z".
std::string format_time(std::chrono::system_clock::time_point time);

}  // namespace base
