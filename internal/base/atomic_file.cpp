#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserr.h"

namespace base {
namespace {

uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// Removes the temporary file unless the write reached its rename.
class tempName {
 public:
  explicit tempName(const std::string& path) : path_(path) {}
  ~tempName() {
    if (!kept_) ::unlink(path_.c_str());
  }
  tempName(const tempName&) = delete;
  tempName& operator=(const tempName&) = delete;
  void Keep() { kept_ = true; }

 private:
  const std::string& path_;
  bool kept_ = false;
};

// Moves from onto to unless something is at to: false then. Where the file
// system has no exclusive rename, a hard link and an unlink do the same.
// The errno of a failure in *err.
std::optional<bool> renameNoReplace(const std::string& from, const std::string& to, int* err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    e = errno;
  }
  if (e == EEXIST) return false;
  *err = e;
  return std::nullopt;
}

}  // namespace

Result<bool> WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, const AtomicWriteOptions& opt) {
  auto fail = [&](std::string_view op, const std::string& file, int e) {
    return std::unexpected(opt.OnError ? opt.OnError(op, file, e) : PathError(op, file, e));
  };
  const std::string dir = DirName(CleanPath(path));
  std::string tmpPath;
  UniqueFd fd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmpPath = JoinPath(dir, fmt::format("{}{}", opt.TempPrefix, randomNumber()));
    fd = UniqueFd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Get() >= 0 || errno != EEXIST) break;
  }
  if (fd.Get() < 0) return fail("open", tmpPath, errno);
  tempName tmp(tmpPath);

  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmpPath, errno);
    }
    done += static_cast<size_t>(n);
  }
  // Through the descriptor: by then the name may lead elsewhere, as another
  // user of a shared folder can swap it for a link.
  if (::fchmod(fd.Get(), opt.Mode) != 0) return fail("chmod", tmpPath, errno);
  if (int e = fd.Close(); e != 0) return fail("close", tmpPath, e);
  if (opt.AfterClose) opt.AfterClose(tmpPath);
  if (!opt.Replace) {
    int e = 0;
    std::optional<bool> moved = renameNoReplace(tmpPath, path, &e);
    if (!moved) return fail("rename", path, e);
    if (*moved) tmp.Keep();
    return *moved;
  }
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  tmp.Keep();
  return true;
}

}  // namespace base
