// The folder and preset paths that zarn bulk is given.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "cli/bulk_paths.h"
#include "settings/settings.h"

namespace cli::detail {

// sameDir compares paths through this function. When the working folder is readable, "photos" and
// "./photos/" therefore give the same string.
std::string absPath(std::string_view p) {
  // Without a readable working folder the cleaned path is the best answer.
  auto abs = base::AbsPath(p);
  return abs ? *abs : base::CleanPath(p);
}

std::string expandHome(std::string_view path) {
  std::string_view t = base::TrimASCIISpace(path);
  // Any other text comes back trimmed but not cleaned, so "./a//b/" keeps its doubled slash.
  if (t != "~" && !t.starts_with("~/")) return std::string(t);
  const char* home = std::getenv("HOME");
  // An unset or empty HOME leaves the tilde unexpanded rather than producing a path from the
  // filesystem root.
  if (home == nullptr || *home == '\0') return std::string(t);
  // substr(1) keeps the slash after the tilde. With HOME "/home/u/" and "~/pics", the join gives
  // "/home/u//pics", which CleanPath turns into "/home/u/pics".
  return base::CleanPath(std::string(home) + "/" + std::string(t.substr(1)));
}

// An empty path is refused before stat. stat follows symlinks, so a link to a folder passes.
base::Status checkDir(const std::string& path) {
  if (path.empty()) return base::Fail("enter a directory");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Failf("cannot open {}: stat {}: {}", path, path, base::ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a directory", path);
  return {};
}

// Only the cleaned absolute strings are compared, so "photos/out" differs from "photos".
base::Status sameDir(const std::string& src, const std::string& dst) {
  if (absPath(src) == absPath(dst)) return base::Fail("target must be different from the source");
  return {};
}

// A ".json" suffix or any slash marks a file path, which gets home expansion. Anything else is a
// preset name looked up by settings::PresetPath.
base::Result<std::string> resolvePreset(const std::string& name) {
  if (name.ends_with(".json") || name.find('/') != std::string::npos) return expandHome(name);
  return settings::PresetPath(name);
}

}  // namespace cli::detail
