// The folder and preset paths that zarn bulk is given.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "cli/bulk_detail.h"

namespace cli::detail {
namespace {

std::string errnoText(int e) {
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (from <= p.size()) {
    size_t slash = p.find('/', from);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string absPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return cleanPath(p);
    buf.resize(buf.size() * 2);
  }
  return cleanPath(std::string(buf.data()) + "/" + std::string(p));
}

std::string expandHome(std::string_view path) {
  std::string_view t = trimSpace(path);
  if (t != "~" && !t.starts_with("~/")) return std::string(t);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(t);
  return cleanPath(std::string(home) + "/" + std::string(t.substr(1)));
}

base::Status checkDir(const std::string& path) {
  if (path.empty()) return base::Fail("enter a directory");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Failf("cannot open {}: stat {}: {}", path, path, errnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a directory", path);
  return {};
}

base::Status sameDir(const std::string& src, const std::string& dst) {
  if (absPath(src) == absPath(dst)) return base::Fail("target must be different from the source");
  return {};
}

base::Result<std::string> resolvePreset(const std::string& name) {
  if (name.ends_with(".json") || name.find('/') != std::string::npos) return expandHome(name);
  return settings::PresetPath(name);
}

}  // namespace cli::detail
