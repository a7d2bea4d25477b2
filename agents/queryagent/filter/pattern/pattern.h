// The white-list / black-list filter over a query sample's text.
//
// A text may be sampled when the black list (if any) finds no match in it and the white
// list (if any) finds one; matches are searches, not anchored. Made once at start-up and
// then only read; any number of tasks may ask one filter at once.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qn::agents::queryagent::filter::pattern {

class PatternFilter {
 public:
  bool CanSample(std::string_view text) const;

 private:
  friend Result<PatternFilter> New(const std::string& whitelist, const std::string& blacklist);
  std::shared_ptr<const RE2> whitelist_, blacklist_;
};

// An empty text gives no list for that side. Errors: "Invalid whitelist pattern: ..." or
// "Invalid blacklist pattern: ..." (the white list is compiled first).
[[nodiscard]] Result<PatternFilter> New(const std::string& whitelist, const std::string& blacklist);

}  // namespace qn::agents::queryagent::filter::pattern
