/*
 * Decodes one UTF-8 sequence by reading its length from the lead byte and checking each
 * continuation byte, then rejects overlong, surrogate and out-of-range results.
 */
#include "base/utf8.h"

namespace base {

size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    *out = c;
    return 1;
  }
  // 0x7F >> n keeps the lead byte's payload bits (5, 4 or 3 for n of 2, 3 or 4); for example 0xC3
  // gives 0x03, and with 0xA9 that becomes 0xE9.
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return n;
}

}  // namespace base
