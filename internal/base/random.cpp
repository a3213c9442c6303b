/*
 * Draws n bytes from getrandom and spells each as two lower-case hex digits, high nibble first, so
 * 0xA5 becomes "a5".
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/syserr.h"

namespace base {

Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> b(n);
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling; an interrupted call is
  // retried.
  while (got < n) {
    ssize_t r = getrandom(b.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Failf("random identifier: {}", ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

}  // namespace base
