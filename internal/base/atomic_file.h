// Writing a file whole or not at all: through a temporary file in the same
// folder and one rename, so the path holds the old content or the new one,
// never a part of it. Safe to call from several threads at once.
#ifndef ZARN_BASE_ATOMIC_FILE_H_
#define ZARN_BASE_ATOMIC_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Words a failed step of an atomic write: op is "open", "write", "close",
// "chmod" or "rename"; file is the temporary file, or the target path for
// "rename"; err is the errno.
using AtomicWriteError = std::function<Error(std::string_view op, const std::string& file, int err)>;

struct AtomicWriteOptions {
  // The temporary file's name: this prefix and a random decimal number.
  std::string_view TempPrefix = ".zarn-";
  // The file's mode, set after writing, so the umask does not apply.
  mode_t Mode = 0644;
  // Off: nothing at the path is ever replaced, not even a file or link that
  // appears there while the write runs.
  bool Replace = true;
  // None words a step as PathError(op, file, err).
  AtomicWriteError OnError = nullptr;
  // Called with the temporary file's path right after it is closed; for
  // tests, which swap it.
  std::function<void(const std::string& temp)> AfterClose = nullptr;
};

// Writes data to path: creates the temporary file in path's folder (which
// must exist) exclusively with mode 0600, writes, sets the mode through the
// open file, closes and renames it onto path. The temporary file is removed
// on every failure. Nothing is flushed to stable storage. True when written; false, with
// nothing changed, when Replace is off and something is at path.
Result<bool> WriteFileAtomic(const std::string& path, std::span<const uint8_t> data,
                             const AtomicWriteOptions& opt = {});

}  // namespace base

#endif  // ZARN_BASE_ATOMIC_FILE_H_
