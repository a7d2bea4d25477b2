// The text forms the agent prints everywhere: log lines, event messages, usage output,
// configuration reports and JSON bodies.
//
// - FormatFloat: a float's ordinary text ("%v"): shortest digits that read back to the same
//   value; exponent form when the decimal exponent is below -4 or 6 and above
//   ("1e+06", "1.234567e+06", "0.0001", "1e-05"); "NaN", "+Inf", "-Inf".
// - FormatJSONFloat: a float as the JSON writer prints it: integral values without a
//   fraction ("1"), exponent form only below 1e-6 or from 1e+21.
// - Quote: "%q": double quotes, with '"', '\\' and non-printable characters escaped.
// - FormatDuration / ParseDuration: the compact unit notation ("0s", "1.5ms", "250µs",
//   "1m0s", "2m30s", "1h0m0s") and its parser (units ns, us, µs, μs, ms, s, m, h).
// - Sprint / Sprintln: operands joined as the plain and line log forms join them: the plain
//   form puts a blank only between two operands that are both not texts; the line form puts
//   a blank between all operands and ends with a newline.
// - Json / Dump: JSON values keep their members in insertion order (records are written in
//   field order); Dump writes compact JSON as the design's writer does: floats as
//   FormatJSONFloat, '<', '>', '&', U+2028 and U+2029 escaped, invalid UTF-8 replaced by
//   U+FFFD instead of failing.
//
// Pure functions; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/error.h"

namespace qn::text {

std::string FormatFloat(double v);
// A 32-bit float's "%v": the shortest digits that read back to the same float.
std::string FormatFloat32(float v);
std::string FormatJSONFloat(double v);
// "%f"-style fixed notation with prec digits, with the NaN/Inf words above.
std::string FormatFixed(double v, int prec = 6);
std::string Quote(std::string_view s);
std::string FormatDuration(std::chrono::nanoseconds d);
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
using Json = nlohmann::ordered_json;
std::string Dump(const Json& j);
std::string Dump(const nlohmann::json& j);
// A JSON string literal (with quotes) of s, escaped as Dump escapes.
std::string JSONString(std::string_view s);

// Wrappers that give fmt the agent's forms: fmt::format("{}", text::V(1e6)) is "1e+06",
// fmt::format("{}", text::D(1500ms)) is "1.5s".
struct V {
  double v;
};
struct D {
  std::chrono::nanoseconds d;
  template <typename Rep, typename Per>
  D(std::chrono::duration<Rep, Per> x)
      : d(std::chrono::duration_cast<std::chrono::nanoseconds>(x)) {}
};
struct Q {
  std::string_view s;
};

// One operand of Sprint/Sprintln: its text and whether it was a text to begin with.
struct Operand {
  std::string text;
  bool is_string;
};

template <typename T>
Operand ToOperand(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);
    return {std::string(v), true};
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return {std::string(v), true};
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return {v ? std::string(v) : std::string(), true};
  } else if constexpr (std::is_same_v<U, bool>) {
    return {v ? "true" : "false", false};
  } else if constexpr (std::is_same_v<U, float>) {
    return {FormatFloat32(v), false};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {FormatFloat(static_cast<double>(v)), false};
  } else if constexpr (std::is_same_v<U, qn::Error>) {
    return {v.message(), false};
  } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
    return {FormatDuration(v), false};
  } else {
    return {fmt::format("{}", v), false};
  }
}

std::string JoinPlain(const std::vector<Operand>& ops);
std::string JoinLine(const std::vector<Operand>& ops);

template <typename... A>
std::string Sprint(const A&... a) {
  return JoinPlain({ToOperand(a)...});
}
template <typename... A>
std::string Sprintln(const A&... a) {
  return JoinLine({ToOperand(a)...});
}

}  // namespace qn::text

template <>
struct fmt::formatter<qn::text::V> : fmt::formatter<std::string_view> {
  auto format(const qn::text::V& x, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qn::text::FormatFloat(x.v), ctx);
  }
};
template <>
struct fmt::formatter<qn::text::D> : fmt::formatter<std::string_view> {
  auto format(const qn::text::D& x, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qn::text::FormatDuration(x.d), ctx);
  }
};
template <>
struct fmt::formatter<qn::text::Q> : fmt::formatter<std::string_view> {
  auto format(const qn::text::Q& x, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qn::text::Quote(x.s), ctx);
  }
};
