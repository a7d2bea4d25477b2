/*
 * Decodes one fuzz input into flags, a length limit and query bytes, digests the query and aborts
 * on any result that breaks the digest's invariants; FuzzInput builds inputs of the same layout.
 * FuzzDigest sets the process-wide length limit before digesting and resets it to none afterwards,
 * so calls must not overlap.
 */
#include "core/digest/fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/digest/digest.h"

namespace qn::core::digest {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "digest fuzz: %s\n", what);
  std::abort();
}

// True only for a non-empty run of lowercase letters, digits and '_', so an empty tag name or
// value counts as malformed.
bool TagText(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string FuzzInput(std::uint32_t flags, std::uint16_t limit, std::string_view query) {
  std::string s;
  // Low byte first: flags 0x01020304 pushes 04 03 02 01.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((flags >> (8 * i)) & 0xFF));
  s.push_back(static_cast<char>(limit & 0xFF));
  s.push_back(static_cast<char>(limit >> 8));
  s.append(query);
  return s;
}

void FuzzDigest(const std::uint8_t* data, std::size_t size) {
  // Inputs shorter than the six-byte header are ignored.
  if (size < 6) return;
  const std::uint32_t flags =
      data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  const std::uint16_t limit = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
  // Only 0xFFFF maps to -1 (no limit); every other value, 0 included, is passed as the limit.
  SetMaxDigestLength(limit == 0xFFFF ? -1 : limit);
  // An exact-size heap copy: ASan sees any access past the query's end.
  std::vector<char> buf(data + 6, data + size);
  const std::size_t n = buf.size();
  DigestResult r = Digest(std::span<char>(buf.data(), n), flags);
  if (r.digest.size() > n) Fail("digest longer than the query");
  // Skipped for an empty query, whose digest need not point into the buffer.
  if (n > 0 && r.digest.data() != buf.data()) Fail("digest is not the front of the buffer");
  for (char c : r.verb) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) Fail("verb outside a-z and '_'");
  }
  for (const Tag& t : r.tags) {
    if (!TagText(t.Name) || !TagText(t.Value)) Fail("malformed tag");
  }
  if (!r.comments.empty() && (!r.comments.starts_with("/* ") || !r.comments.ends_with("*/"))) {
    Fail("malformed comment text");
  }
  SetMaxDigestLength(-1);
}

}  // namespace qn::core::digest
