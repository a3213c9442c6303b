// Path handling shared by the batch engine, the command line and the agent
// tools: lexical forms, two questions to the file system, and making folders.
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

// Makes the folder dir and its missing parents with mode 0755 (the umask
// applies); a folder, or a link to one, that is there already is fine, also
// one another writer makes meanwhile. Fails with "mkdir <folder>: <reason>",
// or "<folder> is a broken symbolic link" for a link to nothing in the way.
Status MkdirAll(const std::string& dir);

}  // namespace base

#endif  // ZARN_BASE_PATH_H_
