// Masking of URI passwords: the one rule for every place that shows a URI (logs, errors,
// usage, the configuration report).
#pragma once

#include <string>
#include <string_view>

namespace qn::text {

// A URI ("scheme://user:password@host..." or "//user:password@host...") with the password of
// its user information replaced by repl, an empty password included; any other text
// unchanged.
std::string MaskURIPassword(const std::string& value, std::string_view repl);

}  // namespace qn::text
