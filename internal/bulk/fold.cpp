/*
 * Lower-cases UTF-8 text for comparing output names, and probes whether a folder's file system
 * treats names that differ only in case as one file. Lower walks the text rune by rune. It shifts
 * ASCII letters directly and maps other runes through the case tables of a UTF-8 locale that is
 * loaded once and shared by all calls. IgnoresCase climbs to the nearest existing folder, creates
 * a randomly numbered lower-case probe there and checks whether the upper-case spelling reaches
 * the same inode.
 */
#include "bulk/fold.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <random>
#include <string>

#include "base/utf8.h"

namespace bulk::detail {
namespace {

// The C.UTF-8 locale's case tables, or null where it is missing (then only
// ASCII letters fold).
locale_t utf8Locale() {
  // Built once on first use by a thread-safe static initializer; the names are tried in order and
  // the first locale that loads is kept.
  static locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

// Writes code point r as one to four UTF-8 bytes; for example 0xE9 takes the two-byte branch and
// gives 0xC3 0xA9.
void encode(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(s, i, &r);
    // A byte that starts no valid sequence is copied alone, and the walk resumes at the next byte.
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (r < 0x80) {
      out += (r >= 'A' && r <= 'Z') ? static_cast<char>(r + ('a' - 'A')) : static_cast<char>(r);
    } else if (loc != static_cast<locale_t>(nullptr)) {
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)), out);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool IgnoresCase(const std::string& dir) {
  std::string at = dir;
  struct stat st;
  // Drops one path element at a time until what is left exists and is a folder; a relative path
  // with no slash left gives false.
  while (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos) return false;
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  // A random number per probe keeps concurrent probes in the same folder from colliding on the
  // O_EXCL create.
  thread_local std::mt19937 gen{std::random_device{}()};
  const std::string number = std::to_string(gen());
  const std::string probe = at + (at.ends_with('/') ? "" : "/") + ".zarn-case-" + number;
  const std::string upper = at + (at.ends_with('/') ? "" : "/") + ".ZARN-CASE-" + number;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat made, found;
  // The two names count as one file only if both lead to the same device and inode; a missing
  // upper-case name means the case matters.
  const bool same = ::fstat(fd, &made) == 0 && ::stat(upper.c_str(), &found) == 0 &&
                    made.st_dev == found.st_dev && made.st_ino == found.st_ino;
  ::close(fd);
  ::unlink(probe.c_str());
  return same;
}

}  // namespace bulk::detail
