/*
 * Formats an interval as its two ends in parentheses through the shared fixed-point formatter.
 */
#include "faultwatch/model/interval/interval.h"

#include <fmt/format.h>

#include "base/text/text.h"

namespace qn::faultwatch::model::interval {

std::string Interval::String() const {
  return fmt::format("({}, {})", text::FormatFixed(lower_), text::FormatFixed(upper_));
}

}  // namespace qn::faultwatch::model::interval
