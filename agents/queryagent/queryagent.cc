/*
 * Keeps the comment rule's process-wide switch and pattern, and applies them: a sample's text
 * becomes its collected comments, the pattern's first nonempty match framed as a comment, or
 * empty.
 */
#include "agents/queryagent/queryagent.h"

namespace qn::agents::queryagent {
namespace {
bool g_restrict = false;
std::shared_ptr<const RE2> g_pattern;
}  // namespace

const config::StringChoose& SampleChoice() {
  static const config::StringChoose choice = config::NewStringChoose("auto", {"false", "true"});
  return choice;
}

const std::set<std::uint64_t>& SampleQueryIDs() {
  static const std::set<std::uint64_t> ids;
  return ids;
}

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
      text = FrameCommentMatch(std::string_view(whole.data(), whole.size()));
      return true;
    }
  }
  // Reached when there are no comments or no nonempty match: the text is emptied, and the call
  // still reports that it replaced it.
  text.clear();
  return true;
}

std::string FrameCommentMatch(std::string_view match) {
  const bool open = match.starts_with("/*");
  const bool close = match.ends_with("*/");
  std::string out;
  out.reserve(match.size() + (open ? 0 : 3) + (close ? 0 : 3));
  if (!open) out += "/* ";
  out += match;
  if (!close) out += " */";
  return out;
}

}  // namespace qn::agents::queryagent
