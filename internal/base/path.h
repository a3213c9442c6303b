// Lexical path handling shared by the batch engine and the command line.
#ifndef ZARN_BASE_PATH_H_
#define ZARN_BASE_PATH_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The shortest lexically equal path: one slash between elements, no "."
// elements, ".." resolved where possible, no trailing slash; "" gives ".".
std::string CleanPath(std::string_view p);

// p made absolute against the working folder, then cleaned. Fails with
// "getwd: <reason>" when the working folder cannot be read.
Result<std::string> AbsPath(std::string_view p);

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config
// ($HOME/Library/Application Support on macOS).
Result<std::string> UserConfigDir();

}  // namespace base

#endif  // ZARN_BASE_PATH_H_
