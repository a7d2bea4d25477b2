// Version texts of the form X.Y.Z (three decimal numbers 0..9999) and their order.
//
// New reads strictly (exactly three parts); NewGeneric loosely ("3.11.4-SNAPSHOT" is
// 3.11.4, "4.0" is 4.0.0). Either gives the numbers again as "%d.%d.%d". Compare orders by
// the three numbers in turn. Plain values; pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qn::core::version {

class Version {
 public:
  Version() = default;
  // Takes the text as it is; Padded and Compare read what they can of it.
  explicit Version(std::string text) : text_(std::move(text)) {}

  // Sets the version by New; an error leaves it unchanged.
  [[nodiscard]] Status Set(std::string_view s);
  const std::string& String() const { return text_; }
  // The three numbers of a strict reading, zero-padded to width (4 when below 1) and
  // joined by "."; numbers after a part that does not read count as 0.
  std::string Padded(int width = 4) const;

  bool operator==(const Version&) const = default;

 private:
  std::string text_;
};

// Exactly three "."-separated decimal numbers 0..9999.
[[nodiscard]] Result<Version> New(std::string_view s);
// The text up to the first character that is neither a digit nor "."; at most its first
// three parts are read, missing ones are 0.
[[nodiscard]] Result<Version> NewGeneric(std::string_view s);

// 1 when a is greater, -1 when smaller, 0 when equal.
int Compare(const Version& a, const Version& b);

}  // namespace qn::core::version
