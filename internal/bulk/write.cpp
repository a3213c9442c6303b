#include <sys/stat.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/path.h"
#include "base/syserr.h"
#include "bulk/run.h"

namespace bulk {
namespace {

// Whether p is a symbolic link to nothing.
bool brokenLink(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0 &&
         errno == ENOENT;
}

base::Error brokenLinkError(const std::string& p) {
  return base::Error(fmt::format("{} is a broken symbolic link", p));
}

// Creates dir and its missing ancestors with mode 0755 (umask applies).
base::Status mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::PathError("mkdir", dir, ENOTDIR));
  }
  if (errno == ELOOP) return std::unexpected(base::PathError("mkdir", dir, ELOOP));
  // mkdir would only say "file exists".
  if (brokenLink(dir)) return std::unexpected(brokenLinkError(dir));
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    ZARN_RETURN_IF_ERROR(mkdirAll(dir.substr(0, slash)));
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // Another writer may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    if (e == EEXIST && brokenLink(dir)) return std::unexpected(brokenLinkError(dir));
    return std::unexpected(base::PathError("mkdir", dir, e));
  }
  return {};
}

// A failed step of writing path, told in terms of path: the temporary file
// is a name the user never made.
base::Error writeError(const std::string& path, int e) {
  if (e == EISDIR) return base::Error(fmt::format("{} is a folder", path));
  return base::PathError("write", path, e);
}

// Missing folders first, then the one atomic write, with every failure told
// in terms of path.
base::Result<bool> writeAtomic(const std::string& path, std::span<const uint8_t> data, bool replace) {
  ZARN_RETURN_IF_ERROR(mkdirAll(base::DirName(base::CleanPath(path))));
  return base::WriteFileAtomic(
      path, data,
      {.Replace = replace,
       .OnError = [&path](std::string_view, const std::string&, int e) { return writeError(path, e); }});
}

}  // namespace

base::Status WriteFile(const std::string& path, std::span<const uint8_t> data) {
  ZARN_RETURN_IF_ERROR(writeAtomic(path, data, true));
  return {};
}

base::Result<bool> WriteNewFile(const std::string& path, std::span<const uint8_t> data) {
  return writeAtomic(path, data, false);
}

}  // namespace bulk
