// Errors as values.
//
// qn::Error carries a message and an optional code (the code lets callers such as the
// repeated-error logger tell kinds of error apart without comparing texts).
// qn::Result<T> is std::expected<T, qn::Error>; qn::Status is the form with no value.
// Every function returning one of them is [[nodiscard]].
//
// Context is added on the way up with Wrap: Err("connection refused").Wrap("checkin: post")
// reads "checkin: post: connection refused".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qn {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)) {}

  const std::string& message() const { return message_; }
  // The kind of the error; empty when the error has no code of its own.
  const std::string& code() const { return code_; }
  // The code when there is one, else the message: what tells two errors apart.
  const std::string& Key() const { return code_.empty() ? message_ : code_; }

  // "context: message", keeping the code.
  [[nodiscard]] Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_), code_);
  }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::string code_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A failed Result or Status.
inline std::unexpected<Error> Err(std::string message, std::string code = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... A>
std::unexpected<Error> Errf(fmt::format_string<A...> f, A&&... args) {
  return Err(fmt::format(f, std::forward<A>(args)...));
}

inline Status Ok() { return {}; }

// The text of an optional error; an absent one prints "<nil>".
inline std::string ErrText(const std::optional<Error>& e) {
  return e ? e->message() : std::string("<nil>");
}
template <typename T>
std::string ErrText(const Result<T>& r) {
  return r ? std::string("<nil>") : r.error().message();
}

}  // namespace qn

template <>
struct fmt::formatter<qn::Error> : fmt::formatter<std::string_view> {
  auto format(const qn::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Propagate a failed Status/Result out of the enclosing function.
#define QN_CONCAT_INNER(a, b) a##b
#define QN_CONCAT(a, b) QN_CONCAT_INNER(a, b)

#define QN_TRY(expr)                                                 \
  do {                                                               \
    auto&& qn_try_r_ = (expr);                                       \
    if (!qn_try_r_) return ::std::unexpected(qn_try_r_.error());     \
  } while (0)

// QN_TRY_CTX(expr, "context") adds context to the propagated error.
#define QN_TRY_CTX(expr, ctx)                                                 \
  do {                                                                        \
    auto&& qn_try_r_ = (expr);                                                \
    if (!qn_try_r_) return ::std::unexpected(qn_try_r_.error().Wrap(ctx));    \
  } while (0)

// QN_ASSIGN_OR_RETURN(auto x, f()) declares x from a successful Result.
#define QN_ASSIGN_OR_RETURN(lhs, expr) \
  QN_ASSIGN_OR_RETURN_IMPL(QN_CONCAT(qn_aor_, __LINE__), lhs, expr)
#define QN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                                      \
  if (!tmp) return ::std::unexpected(tmp.error());        \
  lhs = std::move(*tmp)
