// An owned file descriptor. One owner at a time: it moves, never copies, and
// is not shared between threads without the owner's own lock.
#ifndef ZARN_BASE_FD_H_
#define ZARN_BASE_FD_H_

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

}  // namespace base

#endif  // ZARN_BASE_FD_H_
