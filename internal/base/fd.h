// An owned file descriptor, and reading one to its end. One owner at a time:
// it moves, never copies, and is not shared between threads without the
// owner's own lock.
#ifndef ZARN_BASE_FD_H_
#define ZARN_BASE_FD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// A file descriptor closed when destroyed; -1 when it owns none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }

  // Hands the descriptor over without closing it; this owns none afterwards.
  int Release();

  // Closes the descriptor, if any, ignoring a failed close.
  void Reset();

  // Closes the descriptor now, for callers that must know whether the close
  // failed (a write's last error can show only there): 0, or the close's
  // errno. The descriptor is gone either way.
  int Close();

 private:
  int fd_ = -1;
};

// Reads fd to its end, appending to *out; an interrupted read is retried.
// A failed read gives "read <path>: <reason>".
Status ReadToEnd(int fd, std::string_view path, std::string* out);
Status ReadToEnd(int fd, std::string_view path, std::vector<uint8_t>* out);

}  // namespace base

#endif  // ZARN_BASE_FD_H_
