/*
 * Lexical path operations and a few file-system queries. CleanPath splits on slashes and keeps a
 * stack of elements, and AbsPath prefixes the working folder before cleaning. MkdirAll stats the
 * target, recurses to make its parent first, and uses brokenLink to tell a dangling link apart
 * from a plain failure.
 */
#include "base/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/syserr.h"

namespace base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // A ".." pops a real element; at the root it is dropped, and in a relative path it stacks on
    // earlier ".." elements, so "a/../.." gives "..".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path whose elements all cancel, such as "a/..", leaves this empty.
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Emptying a root dir keeps "/" plus name from doubling the slash.
  std::string out(dir == "/" ? "" : dir);
  out += '/';
  out += name;
  return out;
}

std::string DirName(std::string_view p) {
  const size_t slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

std::string_view BaseName(std::string_view p) {
  const size_t slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE when the buffer is too short, so the buffer doubles from 4096 until
  // the path fits; any other error ends the call.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Failf("getwd: {}", ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  std::string joined(buf.data());
  joined += '/';
  joined += p;
  return CleanPath(joined);
}

Result<std::string> UserConfigDir() {
  const char* home = std::getenv("HOME");
#ifdef __APPLE__
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::string(home) + "/Library/Application Support";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg);
  if (home == nullptr || *home == '\0') return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
#endif
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Whether p is a symbolic link to nothing.
bool brokenLink(const std::string& p) {
  struct stat st;
  // lstat sees the link itself, and stat then failing with ENOENT means its target is missing; a
  // link loop gives ELOOP instead and does not count.
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0 &&
         errno == ENOENT;
}

Error brokenLinkError(const std::string& p) { return Error(p + " is a broken symbolic link"); }

}  // namespace

Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", dir, ENOTDIR));
  }
  // A link loop is reported on dir itself before any parent is tried.
  if (errno == ELOOP) return std::unexpected(PathError("mkdir", dir, ELOOP));
  // mkdir would only say "file exists".
  if (brokenLink(dir)) return std::unexpected(brokenLinkError(dir));
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents are made first, so the error of the closest bad ancestor comes back unchanged:
    // "file/x" fails naming "file".
    ZARN_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash)));
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int e = errno;
    // Another writer may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    if (e == EEXIST && brokenLink(dir)) return std::unexpected(brokenLinkError(dir));
    return std::unexpected(PathError("mkdir", dir, e));
  }
  return {};
}

}  // namespace base
