// Small text helpers shared across modules.
#ifndef ZARN_BASE_TEXT_H_
#define ZARN_BASE_TEXT_H_

#include <string>
#include <string_view>

namespace base {

// s without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimASCIISpace(std::string_view s);

// s without leading and trailing Unicode white space (the ASCII set, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// s with the ASCII letters A to Z in lower case; other bytes unchanged.
std::string ASCIILower(std::string_view s);

}  // namespace base

#endif  // ZARN_BASE_TEXT_H_
