// The JSON bodies of "/pair" and "/print", as the handlers receive them once parsed.
#pragma once

#include <string>

#include "pairing/pairing.hpp"

namespace server {

using pairing::PairRequest;

struct PrintRequest {
  std::string profile_id;
  std::string format;
  std::string data;
};

}  // namespace server
