// The folder and preset paths zarn bulk is given.
#ifndef ZARN_CLI_BULK_PATHS_H_
#define ZARN_CLI_BULK_PATHS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace cli::detail {

// Trimmed; a lone "~" or a leading "~/" becomes the home folder.
std::string expandHome(std::string_view path);
// Absolute against the working folder, then cleaned (base::CleanPath);
// only cleaned when the working folder cannot be read.
std::string absPath(std::string_view p);

base::Status checkDir(const std::string& path);
base::Status sameDir(const std::string& src, const std::string& dst);
base::Result<std::string> resolvePreset(const std::string& name);

}  // namespace cli::detail

#endif  // ZARN_CLI_BULK_PATHS_H_
