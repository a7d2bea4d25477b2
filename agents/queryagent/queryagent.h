// Sample-text rules shared by the query agents: the comment rule that can reduce a sample's
// text to the comments the digester collected, and the framing of a comment match.
//
// The comment restriction switch and pattern are process-wide settings made before any
// sample is handled and only read afterwards. Nothing in this agent turns the switch on
// (its comment restriction is applied by the query-sample sender), so the rule is idle here.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qn::agents::queryagent {

// Made when the package is first used and never changed; nothing in this agent reads them:
// a choice value ("auto", also "false" and "true") and an empty set of 64-bit query IDs.
const config::StringChoose& SampleChoice();
const std::set<std::uint64_t>& SampleQueryIDs();

// Settings of the comment rule (off and no pattern unless set).
void SetCommentRestriction(bool on, std::shared_ptr<const RE2> pattern);

// Replaces text by what the comment rule leaves of it; true when it replaced it.
bool ApplyCommentsToSample(std::string& text, std::string_view comments);

// A match found in collected comments, made a comment of its own: "/* " before it unless it
// begins with "/*", " */" after it unless it ends with "*/". A whole comment comes back as it is.
std::string FrameCommentMatch(std::string_view match);

}  // namespace qn::agents::queryagent
