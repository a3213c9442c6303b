// Reading input files without following a link swapped in for them.
#ifndef ZARN_BULK_READ_H_
#define ZARN_BULK_READ_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace bulk {

// Asked about an input before it is opened: its path and the real path of
// the folder it will be read from.
using InputFolderCheck = std::function<base::Status(const std::string& path, const std::string& dir)>;

// The whole input file at path. Callers hand in no links (the scan skips
// them, a tool resolves its path), so one found here means the path changed
// since: a symbolic link as the last element is refused ("<path> is a
// symbolic link"), and so is anything but a regular file ("<path> is not a
// regular file"), without waiting on a pipe. The folder is opened first and
// check, when set, is asked about that open folder, so swapping a folder for
// a link afterwards changes nothing. Other errors read
// "open <path>: <reason>" or "read ...".
base::Result<std::vector<uint8_t>> ReadInput(const std::string& path, const InputFolderCheck& check);

}  // namespace bulk

#endif  // ZARN_BULK_READ_H_
