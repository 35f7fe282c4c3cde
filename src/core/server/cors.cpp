/*
 * Judges a request's Origin against the policy and builds the CORS header lines for the answer. An
 * accepted origin is echoed back exactly as sent; a refused one simply gets no allow-origin line,
 * while the other lines stay the same.
 */
#include "server/cors.hpp"

#include "base/text.hpp"

namespace server {

bool origin_allowed(std::string_view origin, const OriginPolicy& policy) {
  if (!base::printable_ascii(origin)) return false;
  const auto ends_with_subdomain_of = [&](std::string_view domain) {
    return !domain.empty() && origin.size() > domain.size() && origin.ends_with(domain) &&
           origin[origin.size() - domain.size() - 1] == '.';
  };
  return origin == "https://" + policy.oms_domain || ends_with_subdomain_of(policy.oms_domain) ||
         (!policy.oms_preview_origin.empty() && origin == policy.oms_preview_origin) ||
         ends_with_subdomain_of(policy.preview_domain) || origin == "http://localhost" ||
         origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:");
}

HeaderLines CorsLayer::lines(const std::optional<std::string_view>& origin, bool preflight) const {
  HeaderLines lines;
  if (origin && origin_allowed(*origin, policy_)) lines.add("access-control-allow-origin", *origin);
  // Sent for missing and refused origins too.
  lines.add("vary", kVary);
  if (preflight) {
    lines.add("access-control-allow-methods", "GET,POST");
    lines.add("access-control-allow-headers", "authorization,content-type");
  }
  return lines;
}

CorsLayer create_cors_layer(OriginPolicy policy) { return CorsLayer(std::move(policy)); }

}  // namespace server
