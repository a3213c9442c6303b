// The program version, printed by every front end that names it. CMake
// checks that it matches the project version.
#ifndef ZARN_BASE_VERSION_H_
#define ZARN_BASE_VERSION_H_

#include <string_view>

namespace base {

inline constexpr std::string_view ProgramVersion = "1.1.0";

}  // namespace base

#endif  // ZARN_BASE_VERSION_H_
