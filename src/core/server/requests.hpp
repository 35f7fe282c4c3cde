// The JSON bodies of "/pair" and "/print", as the handlers receive them once parsed.
#pragma once

#include <optional>
#include <string>

#include "pairing/pairing.hpp"

namespace server {

using pairing::PairRequest;

struct PrintRequest {
  std::string profile_id;
  std::string format;
  std::string data;
  // The caller's own name for the job, to find it again in "/jobs"; object bodies only.
  std::optional<std::string> client_ref;
};

}  // namespace server
