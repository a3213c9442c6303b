/*
 * Resolves the tools' path arguments and confines them to the allowed roots. resolve expands "~"
 * and makes the path absolute. It then walks up until realpath succeeds on an ancestor, and
 * re-attaches the missing tail as typed. allowed runs resolve, then within, which matches roots by
 * whole path components. writableInside resolves a target's folder afresh just before a write.
 */
#include "mcpserver/paths.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/path.h"

namespace mcpserver {
namespace {

base::Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  return std::string(home);
}

// The path with every symbolic link resolved; fails when any part is missing.
bool evalSymlinks(const std::string& p, std::string* out) {
  // With a null buffer realpath allocates the result, which is freed here. It fails on any missing
  // part or on a link loop.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return false;
  *out = real.get();
  return true;
}

std::string parentOf(const std::string& p) {
  size_t slash = p.find_last_of('/');
  // "/a" and a path with no slash both give "/". Since the parent of "/" is "/", the walk in
  // resolve ends.
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

bool inside(const std::string& root, const std::string& p) {
  if (p == root) return true;
  if (root == "/") return !p.empty() && p[0] == '/';
  // The slash check keeps root "/data/images" from accepting "/data/imagesX".
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

}  // namespace

base::Result<std::string> resolve(std::string_view p) {
  if (p.empty()) return base::Fail("empty path");
  std::string path(p);
  // Only "~" and "~/..." expand; "~other/x" stays literal and is made absolute under the working
  // folder.
  if (path == "~" || path.starts_with("~/")) {
    ZARN_TRY(const std::string home, homeDir());
    path = home + path.substr(1);
  }
  ZARN_TRY(const std::string abs, base::AbsPath(path));

  std::string cur = abs;
  std::string rest;
  for (;;) {
    std::string real;
    if (evalSymlinks(cur, &real)) {
      // For "/t/link/missing/deeper", realpath fails twice and rest becomes "missing/deeper". Then
      // "/t/link" resolves to "/t/real", giving "/t/real/missing/deeper".
      return rest.empty() ? real : base::CleanPath(real + "/" + rest);
    }
    std::string parent = parentOf(cur);
    // Reached only when even "/" does not resolve; the unresolved absolute path is returned.
    if (parent == cur) return abs;
    std::string last = cur.substr(cur.find_last_of('/') + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    cur = parent;
  }
}

base::Result<std::string> allowed(const std::vector<std::string>& roots, std::string_view p) {
  ZARN_TRY(std::string r, resolve(p));
  // The refusal names p as the caller gave it, not the resolved form.
  ZARN_RETURN_IF_ERROR(within(roots, r, p));
  return r;
}

base::Status within(const std::vector<std::string>& roots, const std::string& resolved, std::string_view shown) {
  for (const std::string& root : roots) {
    if (inside(root, resolved)) return {};
  }
  return base::Failf(
      "{} is outside the allowed folders ({}); start `zarn mcp` with --allow-dir to permit it", shown,
      fmt::join(roots, ", "));
}

base::Status writableInside(const std::vector<std::string>& roots, const std::string& path) {
  // The folder that will hold the file is resolved now, not taken from an earlier check, so a
  // subfolder that is a link to elsewhere is caught.
  ZARN_RETURN_IF_ERROR(allowed(roots, parentOf(base::CleanPath(path))));
  return {};
}

}  // namespace mcpserver
