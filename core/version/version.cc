/*
 * Parses and orders X.Y.Z version texts. split cuts a text on dots and number reads one part as
 * 0..9999, and New, NewGeneric and Padded build on both. Compare orders versions by their
 * zero-padded text.
 */
#include "core/version/version.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qn::core::version {
namespace {

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    // No dot gives one part; a trailing dot gives an empty last part, which number rejects.
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A decimal number 0..9999 made only of digits.
std::optional<int> number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The check runs after each digit, so a long part is rejected before v can overflow.
    if (v > 9999) return std::nullopt;
  }
  return v;
}

std::unexpected<Error> invalid(std::string_view s) {
  return Err(fmt::format("invalid version string '{}'", s));
}

}  // namespace

Result<Version> New(std::string_view s) {
  auto parts = split(s);
  if (parts.size() != 3) return invalid(s);
  int n[3];
  for (int i = 0; i < 3; ++i) {
    auto v = number(parts[i]);
    if (!v) return invalid(s);
    n[i] = *v;
  }
  // Reformatting drops leading zeros: "01.2.03" becomes "1.2.3".
  return Version(fmt::format("{}.{}.{}", n[0], n[1], n[2]));
}

Result<Version> NewGeneric(std::string_view s) {
  std::size_t end = 0;
  while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == '.')) ++end;
  std::string_view cut = s.substr(0, end);
  auto parts = split(cut);
  int n[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size() && i < 3; ++i) {
    auto v = number(parts[i]);
    if (!v) return invalid(cut);
    n[i] = *v;
  }
  return Version(fmt::format("{}.{}.{}", n[0], n[1], n[2]));
}

Status Version::Set(std::string_view s) {
  auto v = New(s);
  if (!v) return Err(v.error());
  *this = std::move(*v);
  return Ok();
}

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  int n[3] = {0, 0, 0};
  auto parts = split(text_);
  if (parts.size() == 3) {
    for (int i = 0; i < 3; ++i) {
      auto v = number(parts[i]);
      if (!v) break;
      n[i] = *v;
    }
  }
  return fmt::format("{:0{}d}.{:0{}d}.{:0{}d}", n[0], width, n[1], width, n[2], width);
}

int Compare(const Version& a, const Version& b) {
  std::string pa = a.Padded(4), pb = b.Padded(4);
  // With width 4 and numbers up to 9999, text order equals numeric order: 1.10.0 pads to
  // "0001.0010.0000", which is above 1.9.0's "0001.0009.0000".
  if (pa > pb) return 1;
  if (pa < pb) return -1;
  return 0;
}

}  // namespace qn::core::version
