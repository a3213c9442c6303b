// UTF-8 decoding shared by the text helpers.
#ifndef ZARN_BASE_UTF8_H_
#define ZARN_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace base {

// Decodes the UTF-8 sequence at s[i] into *out and returns its length (1 to
// 4). Returns 0, leaving *out alone, when the byte does not start a valid,
// shortest-form sequence that ends within s (stray continuation bytes,
// truncated sequences, surrogates, code points above U+10FFFF); callers then
// treat s[i] as one raw byte.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out);

}  // namespace base

#endif  // ZARN_BASE_UTF8_H_
