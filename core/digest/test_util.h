// Test helpers for the digester: run one digest on a copy and restore process-wide settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace qn::core::digest::testing {

struct Out {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
  std::string comments;
  bool truncated = false;
  bool in_place = false;  // the digest is the front of the caller's buffer
};

inline Out Dig(std::uint32_t flags, std::string query, std::string_view delimiters = {}) {
  std::string buf = query;
  DigestResult r = Digest(buf, flags, delimiters);
  Out o{std::string(r.digest),        r.verb, r.tags, r.comments, r.truncated,
        r.digest.data() == buf.data()};
  return o;
}

// Puts every process-wide setting back to its start-up value after each test.
class DigestTest : public ::testing::Test {
 protected:
  void TearDown() override { Reset(); }
  static void Reset() {
    SetMaxDigestLength(-1);
    SetOutputCap(-1);
    SetMarkers({}, 0);
    SetPrefixes({});
    SetCutMarkers({});
    (void)SetColumnStripRegexp("");
    (void)TagDelimiters().Set("= ");
  }
};

}  // namespace qn::core::digest::testing
