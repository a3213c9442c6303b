// An exported ZIP archive unpacked into the folder the user chose: into a
// fresh temporary folder first, then, after asking before anything there is
// replaced, its top-level items moved over and shown in the file manager.
#ifndef TAVIN_UNPACK_H_
#define TAVIN_UNPACK_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavin {

inline constexpr const char* kUnpackFailed = "Could not unpack the exported images.";

// "Replace 1 existing file?", "Replace 7 existing files?".
std::string replaceMessage(size_t n);
// "out already contains a.jpg, b.jpg." with at most five names, then ", …".
std::string replaceDetail(std::string_view folderName, const std::vector<std::string>& clashes);

// A new UUID in upper case, as temporary names use it.
std::string newUUID();

// Unpacks zip into into, a folder that must not exist yet. Entries that
// would leave the folder ("..", absolute names) and symbolic links are
// refused: the whole archive then fails like a damaged one, with
// kUnpackFailed. On failure into may hold part of the archive.
base::Status extractZip(const std::string& zip, const std::string& into);

// Moves a file or folder; across file systems it is copied, then removed.
base::Status moveItem(const std::string& from, const std::string& to);

struct UnpackOptions {
  // Where the temporary unpack folder goes.
  std::string tempDir;
  // Asked when items would be replaced; true for "Replace".
  std::function<bool(const std::string& message, const std::string& detail)> confirmReplace;
  // Shows the moved items selected, in the order moved.
  std::function<void(const std::vector<std::string>&)> reveal;
};

// Unpacks zip into folder. A declined replace question is no error: nothing
// is moved. Items moved before a failing move stay. The temporary folder is
// always removed; the archive is the caller's.
base::Status unpack(const std::string& zip, const std::string& folder, const UnpackOptions& options);

}  // namespace tavin

#endif  // TAVIN_UNPACK_H_
