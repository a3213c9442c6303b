#include "base/syserr.h"

#include <cctype>
#include <cstring>

namespace base {

std::string ErrnoText(int e) {
  char buf[256];
  // GNU strerror_r: safe from any thread; returns the text, possibly not in buf.
  std::string text = strerror_r(e, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int e) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(e)));
}

}  // namespace base
