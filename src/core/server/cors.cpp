#include "server/cors.hpp"

namespace server {

bool origin_allowed(std::string_view origin, const OriginPolicy& policy) {
  for (char c : origin) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  const auto ends_with_subdomain_of = [&](std::string_view domain) {
    return !domain.empty() && origin.size() > domain.size() && origin.ends_with(domain) &&
           origin[origin.size() - domain.size() - 1] == '.';
  };
  return origin == "https://" + policy.oms_domain || ends_with_subdomain_of(policy.oms_domain) ||
         (!policy.oms_preview_origin.empty() && origin == policy.oms_preview_origin) ||
         ends_with_subdomain_of(policy.preview_domain) || origin == "http://localhost" ||
         origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:");
}

HeaderList CorsLayer::preflight(const std::optional<std::string_view>& origin) const {
  HeaderList headers;
  decorate(origin, headers);
  headers.emplace_back("access-control-allow-methods", "GET,POST");
  headers.emplace_back("access-control-allow-headers", "authorization,content-type");
  return headers;
}

void CorsLayer::decorate(const std::optional<std::string_view>& origin, HeaderList& headers) const {
  if (origin && origin_allowed(*origin, policy_))
    headers.emplace_back("access-control-allow-origin", *origin);
  headers.emplace_back("vary", kVary);
}

CorsLayer create_cors_layer(OriginPolicy policy) { return CorsLayer(std::move(policy)); }

}  // namespace server
