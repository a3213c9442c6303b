// Small text helpers shared across modules.
#ifndef ZARN_BASE_TEXT_H_
#define ZARN_BASE_TEXT_H_

#include <string_view>

namespace base {

// s without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimASCIISpace(std::string_view s);

}  // namespace base

#endif  // ZARN_BASE_TEXT_H_
