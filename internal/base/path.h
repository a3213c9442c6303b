// Path handling shared by the batch engine, the command line and the agent
// tools: lexical forms, and two questions to the file system.
#ifndef ZARN_BASE_PATH_H_
#define ZARN_BASE_PATH_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The shortest lexically equal path: one slash between elements, no "."
// elements, ".." resolved where possible, no trailing slash; "" gives ".".
std::string CleanPath(std::string_view p);

// dir and name joined by one slash; a dir of "/" gives "/name". Nothing is
// cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// The folder that holds p (a path without a trailing slash): what comes
// before its last slash, "/" when that is the first character, "." when p
// has none. Nothing is cleaned.
std::string DirName(std::string_view p);

// The last element of p: what comes after its last slash, or all of p.
std::string_view BaseName(std::string_view p);

// p made absolute against the working folder, then cleaned. Fails with
// "getwd: <reason>" when the working folder cannot be read.
Result<std::string> AbsPath(std::string_view p);

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config
// ($HOME/Library/Application Support on macOS).
Result<std::string> UserConfigDir();

// Whether something is at p, links followed.
bool Exists(const std::string& p);

// Whether p is a folder, links followed.
bool IsDir(const std::string& p);

}  // namespace base

#endif  // ZARN_BASE_PATH_H_
