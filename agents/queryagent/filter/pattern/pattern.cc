#include "agents/queryagent/filter/pattern/pattern.h"

namespace qn::agents::queryagent::filter::pattern {
namespace {
Result<std::shared_ptr<const RE2>> compile(const std::string& text, const char* which) {
  if (text.empty()) return std::shared_ptr<const RE2>();
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<RE2>(text, o);
  if (!re->ok()) return Errf("Invalid {} pattern: {}", which, re->error());
  return std::shared_ptr<const RE2>(std::move(re));
}
}  // namespace

Result<PatternFilter> New(const std::string& whitelist, const std::string& blacklist) {
  PatternFilter f;
  QN_ASSIGN_OR_RETURN(f.whitelist_, compile(whitelist, "whitelist"));
  QN_ASSIGN_OR_RETURN(f.blacklist_, compile(blacklist, "blacklist"));
  return f;
}

bool PatternFilter::CanSample(std::string_view text) const {
  if (blacklist_ && RE2::PartialMatch(text, *blacklist_)) return false;
  if (!whitelist_) return true;
  return RE2::PartialMatch(text, *whitelist_);
}

}  // namespace qn::agents::queryagent::filter::pattern
