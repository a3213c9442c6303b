/*
 * Implements UniqueFd's moves and closes, and ReadToEnd for both buffer types through one template
 * that reads 64 KiB chunks until end of file.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

#include "base/syserr.h"

namespace base {
namespace {

template <typename Bytes>
Status readToEnd(int fd, std::string_view path, Bytes* out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; any other failure becomes a PathError naming path.
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    // End of file; bytes already appended stay in *out.
    if (n == 0) return {};
    out->insert(out->end(), buf, buf + n);
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor it is about to take back.
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::Close() {
  if (fd_ < 0) return EBADF;
  // Release runs first, so fd_ is -1 even when the close fails.
  int rc = ::close(Release());
  return rc == 0 ? 0 : errno;
}

Status ReadToEnd(int fd, std::string_view path, std::string* out) { return readToEnd(fd, path, out); }

Status ReadToEnd(int fd, std::string_view path, std::vector<uint8_t>* out) { return readToEnd(fd, path, out); }

}  // namespace base
