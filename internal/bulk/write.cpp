#include <cerrno>

#include "base/atomic_file.h"
#include "base/path.h"
#include "base/syserr.h"
#include "bulk/run.h"

namespace bulk {
namespace {

// A failed step of writing path, told in terms of path: the temporary file
// is a name the user never made.
base::Error writeError(const std::string& path, int e) {
  if (e == EISDIR) return base::Error(fmt::format("{} is a folder", path));
  return base::PathError("write", path, e);
}

// Missing folders first, then the one atomic write, with every failure told
// in terms of path.
base::Result<bool> writeAtomic(const std::string& path, std::span<const uint8_t> data, bool replace) {
  ZARN_RETURN_IF_ERROR(base::MkdirAll(base::DirName(base::CleanPath(path))));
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
