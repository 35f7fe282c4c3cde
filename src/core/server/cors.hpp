// The CORS policy of the local API: which page origins may read its answers, and the headers
// that say so. Every OPTIONS request is a preflight and is answered here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.hpp"

namespace server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct OriginPolicy {
  std::string oms_domain{build::oms_domain};
  std::string oms_preview_origin{build::oms_preview_origin};
  std::string preview_domain{build::preview_domain};
};

// The whole header value must be printable ASCII (or tab) and match one of the admitted forms.
bool origin_allowed(std::string_view origin, const OriginPolicy& policy = {});

class CorsLayer {
 public:
  explicit CorsLayer(OriginPolicy policy) : policy_(std::move(policy)) {}

  static constexpr std::string_view kVary =
      "origin, access-control-request-method, access-control-request-headers";

  // The headers of a preflight answer (status 200, empty body), whatever the path or token.
  HeaderList preflight(const std::optional<std::string_view>& origin) const;
  // Adds allow-origin (only for an admitted origin) and vary to any other answer.
  void decorate(const std::optional<std::string_view>& origin, HeaderList& headers) const;

 private:
  OriginPolicy policy_;
};

CorsLayer create_cors_layer(OriginPolicy policy = {});

}  // namespace server
