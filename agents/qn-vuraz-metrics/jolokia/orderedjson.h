// Parsing of a JSON text into an ordered value in time linear in the text's size.
//
// text::Json keeps an object's members in insertion order in a vector and finds a member by
// a linear search, so its own parse of an object of n members costs O(n²): a pattern reply
// of tens of thousands of objects would take seconds before anyone could count them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/text/text.h"

namespace qn::agents::qn_vuraz_metrics::jolokia {

// Exactly text::Json::parse(body): the same value (members in the order they first come, a
// repeated member taking its last value in its first place), the same exceptions with the
// same texts; only the members of large objects are found through an index. When probes is
// given, the member names compared or looked up on the way are added to it: the parse's work
// on names, a small multiple of the members read.
text::Json parseOrderedJson(std::string_view body, size_t* probes = nullptr);

}  // namespace qn::agents::qn_vuraz_metrics::jolokia
