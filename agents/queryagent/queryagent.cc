#include "agents/queryagent/queryagent.h"

namespace qn::agents::queryagent {
namespace {
bool g_restrict = false;
std::shared_ptr<const RE2> g_pattern;
}  // namespace

void SetCommentRestriction(bool on, std::shared_ptr<const RE2> pattern) {
  g_restrict = on;
  g_pattern = std::move(pattern);
}

bool ApplyCommentsToSample(std::string& text, std::string_view comments) {
  if (!g_restrict || text.empty()) return false;
  if (!comments.empty()) {
    if (!g_pattern) {
      text.assign(comments);
      return true;
    }
    re2::StringPiece whole;
    if (g_pattern->Match(re2::StringPiece(comments.data(), comments.size()), 0, comments.size(),
                         RE2::UNANCHORED, &whole, 1) &&
        !whole.empty()) {
      std::string_view m(whole.data(), whole.size());
      std::string out;
      if (!m.starts_with("/*")) out += "/* ";
      out += m;
      if (!m.ends_with("*/")) out += " */";
      text = std::move(out);
      return true;
    }
  }
  text.clear();
  return true;
}

}  // namespace qn::agents::queryagent
