// The CUPS job id in what lp prints on success: "request id is Office-42 (1 file(s))".
#pragma once

#include <optional>
#include <string_view>

namespace cups {

// Finds "<printer>-<digits>" in lp's standard output, where printer is the destination given
// to lp (compared without regard to ASCII case, as CUPS compares names). The sentence around it
// is translated with the user's language, so only that token is relied on. Nothing when the
// output holds no such token.
std::optional<int> parse_request_id(std::string_view lp_output, std::string_view printer);

}  // namespace cups
