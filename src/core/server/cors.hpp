// The CORS policy of the local API: which page origins may read its answers, and the headers
// that say so. Every OPTIONS request is a preflight; the lines of its answer are made here.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.hpp"

namespace server {

// An answer's extra header lines. Names and values are literals or point into the request being
// answered, which outlives its answer: building an answer allocates nothing for them.
using Header = std::pair<std::string_view, std::string_view>;
using HeaderList = std::vector<Header>;

// A few header lines kept in place, for those that every answer carries.
class HeaderLines {
 public:
  void add(std::string_view name, std::string_view value) { lines_.at(size_++) = {name, value}; }
  std::span<const Header> view() const { return {lines_.data(), size_}; }

 private:
  std::array<Header, 4> lines_;
  std::size_t size_ = 0;
};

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

  // The CORS lines of an answer: for a preflight (status 200, empty body, whatever the path or
  // token) allow-origin (an admitted origin only), vary, allow-methods and allow-headers; for
  // any other answer allow-origin and vary. They point into `origin`.
  HeaderLines lines(const std::optional<std::string_view>& origin, bool preflight) const;

 private:
  OriginPolicy policy_;
};

CorsLayer create_cors_layer(OriginPolicy policy = {});

}  // namespace server
