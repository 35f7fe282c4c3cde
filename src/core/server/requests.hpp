// The JSON bodies of "/pair" and "/print", as the handlers receive them once parsed.
#pragma once

#include <optional>
#include <string>

namespace server {

struct PairRequest {
  std::string app_name;
  std::optional<std::string> lang;
};

struct PrintRequest {
  std::string profile_id;
  std::string format;
  std::string data;
};

}  // namespace server
