/*
 * Trims by byte positions: spaceAt matches the bytes at one index against the ASCII and UTF-8
 * encoded Unicode white-space lists, and TrimSpace walks forward with it to find both ends.
 * TrimASCIISpace and ASCIILower work on single bytes only.
 */
#include "base/text.h"

namespace base {
namespace {

// The length of the Unicode white-space character at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Tab through carriage return covers \t, \n, \v, \f and \r.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  // Whole encoded sequences are compared, not decoded code points, so malformed bytes simply count
  // as non-space.
  if (starts("\u0085") || starts("\u00a0")) return 2;
  static constexpr std::string_view kWide[] = {"\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                               "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (auto seq : kWide) {
    if (starts(seq)) return seq.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Scan forward from begin so multi-byte characters are seen whole.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t n = spaceAt(s, i);
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(begin, end - begin);
}

std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t from = s.find_first_not_of(kSpace);
  // Empty or all-space input gives an empty view.
  if (from == std::string_view::npos) return {};
  size_t to = s.find_last_not_of(kSpace);
  return s.substr(from, to - from + 1);
}

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base
