#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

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
    if (auto st2 = mkdirAll(dir.substr(0, slash)); !st2) return st2;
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

uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// Removes the temporary file when the write does not reach its rename.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  // Closes the descriptor; the errno of a failed close, else 0.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
};

// Moves from onto a free name to: false when to exists. Where the file
// system has no exclusive rename, a hard link and an unlink do the same.
base::Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) != 0) {
      e = errno;
    } else {
      ::unlink(from.c_str());
      return true;
    }
  }
  if (e == EEXIST) return false;
  return std::unexpected(writeError(to, e));
}

enum class replace { kYes, kNo };

base::Result<bool> writeAtomic(const std::string& path, std::span<const uint8_t> data, replace rep) {
  std::string clean = base::CleanPath(path);
  size_t slash = clean.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  ZARN_RETURN_IF_ERROR(mkdirAll(dir));

  int fd = -1;
  std::string tmpPath;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmpPath = fmt::format("{}/.zarn-{}", dir == "/" ? "" : dir, randomNumber());
    fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(writeError(path, errno));
  TempFile tmp(tmpPath, fd);

  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(tmp.Fd(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(writeError(path, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (int e = tmp.Close(); e != 0) return std::unexpected(writeError(path, e));
  if (::chmod(tmp.Path().c_str(), 0644) != 0) return std::unexpected(writeError(path, errno));
  if (rep == replace::kNo) {
    auto moved = renameNoReplace(tmp.Path(), path);
    if (moved && *moved) tmp.Keep();
    return moved;
  }
  if (::rename(tmp.Path().c_str(), path.c_str()) != 0) {
    return std::unexpected(writeError(path, errno));
  }
  tmp.Keep();
  return true;
}

}  // namespace

base::Status WriteFile(const std::string& path, std::span<const uint8_t> data) {
  auto written = writeAtomic(path, data, replace::kYes);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

base::Result<bool> WriteNewFile(const std::string& path, std::span<const uint8_t> data) {
  return writeAtomic(path, data, replace::kNo);
}

}  // namespace bulk
