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

#include <fmt/format.h>

namespace base {

enum class ErrorKind {
  kPlain,
  kCanceled,  // the caller's cancellation signal fired
  kVerify,    // a lossless output did not decode to the same pixels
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

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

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

}  // namespace base

#endif  // ZARN_BASE_ERROR_H_
