// Errors as values. An Error carries its message, a kind that callers can
// test for (cancellation, a failed lossless check), and the cause it wraps,
// so a kind can be found anywhere along the chain.
#ifndef ZARN_BASE_ERROR_H_
#define ZARN_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

enum class ErrorKind {
  kPlain,
  kCanceled,  // the caller's cancellation signal fired
  kVerify,    // a lossless output did not decode to the same pixels
  kUnsupported,  // an input file of a kind the program does not read
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kPlain)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // Extra text of the error's own kind, such as a verification's reason.
  const std::string& Detail() const { return detail_; }
  Error& SetDetail(std::string detail) {
    detail_ = std::move(detail);
    return *this;
  }

  // This error or the first of its causes with the given kind, or null.
  const Error* Find(ErrorKind kind) const;
  bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }

  // A new error reading "<context>: <cause>" that keeps the cause.
  static Error Wrap(std::string_view context, Error cause);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kPlain;
  std::string detail_;
  std::shared_ptr<const Error> cause_;
};

// A value or the Error that stands in its place. Must-use: a caller that
// drops one would also drop its failure, so under the project's warnings a
// returned Result or Status that is ignored, or kept in a variable nobody
// reads, does not compile. Where dropping one is right, cast it to void and
// say why.
template <typename T>
class [[nodiscard]] [[gnu::warn_unused]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Wrapped(std::string_view context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)));
}

// The error of a cancelled operation: "context canceled".
Error Canceled();

// Canceled() when the token's stop has been requested.
inline Status CheckCanceled(const std::stop_token& stop) {
  if (stop.stop_requested()) return std::unexpected(Canceled());
  return {};
}

namespace internal {

// The error a failed step hands to its caller: unchanged, or wrapped in a
// context ("<context>: <cause>").
template <typename E>
std::decay_t<E> Propagate(E&& err) {
  return std::forward<E>(err);
}
inline Error Propagate(Error err, std::string_view context) {
  return Error::Wrap(context, std::move(err));
}

}  // namespace internal

}  // namespace base

#define ZARN_CONCAT_INNER_(a, b) a##b
#define ZARN_CONCAT_(a, b) ZARN_CONCAT_INNER_(a, b)

// ZARN_RETURN_IF_ERROR(expr [, context]): evaluates expr, a std::expected;
// when it holds an error, returns that error from the calling function,
// wrapped in the context when one is given.
#define ZARN_RETURN_IF_ERROR(expr, ...)                                              \
  do {                                                                               \
    if (auto zarn_status_ = (expr); !zarn_status_) {                                 \
      return ::std::unexpected(                                                      \
          ::base::internal::Propagate(::std::move(zarn_status_).error() __VA_OPT__(, ) \
                                          __VA_ARGS__));                             \
    }                                                                                \
  } while (false)

// ZARN_TRY(lhs, expr [, context]): evaluates expr, a std::expected; returns
// its error like ZARN_RETURN_IF_ERROR, else moves its value into lhs, which
// may declare a variable ("auto img"). A statement, not an expression.
#define ZARN_TRY(lhs, expr, ...) \
  ZARN_TRY_IMPL_(ZARN_CONCAT_(zarn_try_, __COUNTER__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define ZARN_TRY_IMPL_(tmp, lhs, expr, ...)                                         \
  auto tmp = (expr);                                                                \
  if (!tmp) {                                                                       \
    return ::std::unexpected(                                                       \
        ::base::internal::Propagate(::std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
  }                                                                                 \
  lhs = ::std::move(*tmp)

#endif  // ZARN_BASE_ERROR_H_
