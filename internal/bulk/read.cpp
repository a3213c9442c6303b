/*
 * Reads an input file whole while refusing anything the path no longer names as expected. It first
 * opens the parent folder and lets the caller's check see where that open folder really is. It
 * then opens the file relative to that descriptor without following a final link. Only after
 * confirming a regular file does it switch back to blocking reads and read to the end.
 */
#include "bulk/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserr.h"

namespace bulk {
namespace {

// Where the open folder is now, every link resolved.
base::Result<std::string> folderPath(const base::UniqueFd& dir, const std::string& path) {
  // The folder's resolved path comes from the open descriptor itself: F_GETPATH on macOS, the
  // /proc/self/fd link elsewhere.
  char buf[PATH_MAX + 1];
#ifdef __APPLE__
  if (::fcntl(dir.Get(), F_GETPATH, buf) == 0) return std::string(buf);
#else
  const std::string link = "/proc/self/fd/" + std::to_string(dir.Get());
  // readlink does not end its text with a zero byte, so the returned length bounds the string.
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
#endif
  return base::Failf("cannot tell which folder holds {}: {}", path, base::ErrnoText(errno));
}

}  // namespace

base::Result<std::vector<uint8_t>> ReadInput(const std::string& path, const InputFolderCheck& check) {
  const std::string dir = base::DirName(path);
  const std::string name(base::BaseName(path));
#ifdef O_PATH
  // O_PATH, where defined, opens the folder only for lookups such as the openat below.
  constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  base::UniqueFd folder(::open(dir.c_str(), kFolderFlags));
  if (folder.Get() < 0) return std::unexpected(base::PathError("open", path, errno));
  if (check) {
    ZARN_TRY(const std::string real, folderPath(folder, path));
    ZARN_RETURN_IF_ERROR(check(path, real));
  }
  // Without O_NONBLOCK, opening a pipe would wait for a writer.
  base::UniqueFd file(::openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) {
    if (errno == ELOOP) return base::Failf("{} is a symbolic link", path);
    return std::unexpected(base::PathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(file.Get(), &st) != 0) return std::unexpected(base::PathError("open", path, errno));
  // A pipe or a device could keep a worker reading for ever.
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path);
  // O_NONBLOCK is cleared only once the file is known to be regular, so the read below runs in
  // normal blocking mode.
  const int flags = ::fcntl(file.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(base::PathError("open", path, errno));
  }
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(st.st_size));
  ZARN_RETURN_IF_ERROR(base::ReadToEnd(file.Get(), path, &data));
  return data;
}

}  // namespace bulk
