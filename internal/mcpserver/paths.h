// Path arguments of the tools: resolved to canonical absolute paths and
// accepted only inside the allowed folders.
#ifndef ZARN_MCPSERVER_PATHS_H_
#define ZARN_MCPSERVER_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mcpserver {

// p made absolute and clean, "~" and "~/..." expanded, with the symbolic
// links of its deepest existing ancestor resolved and the missing rest kept
// as typed. Fails on an empty path and, for "~" paths, without a home folder.
base::Result<std::string> resolve(std::string_view p);

// The resolved p when it equals one of roots (resolved already) or lies
// below one; else the error naming p as given.
base::Result<std::string> allowed(const std::vector<std::string>& roots, std::string_view p);

// Whether the resolved path lies inside roots (compared as it is, nothing
// resolved again); else the refusal naming shown.
base::Status within(const std::vector<std::string>& roots, const std::string& resolved, std::string_view shown);

// Whether a write to the resolved path would stay inside roots: the folder
// that will hold it is resolved again (a subfolder may be a link to
// elsewhere) and checked. For the moment right before a write.
base::Status writableInside(const std::vector<std::string>& roots, const std::string& path);

}  // namespace mcpserver

#endif  // ZARN_MCPSERVER_PATHS_H_
