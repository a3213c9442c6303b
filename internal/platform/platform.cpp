/*
 * Works out the host's OS and, on Linux, its distribution and release from an os-release file.
 * parseOSRelease turns the file into a key-value map, trimming and unquoting each line;
 * DetectLinux then takes the distribution from ID or, failing that, from ID_LIKE, and keeps
 * VERSION_ID only when ID itself is ubuntu or debian. Detect picks its way at compile time: fixed
 * darwin, the Linux file, or uname's lower-cased system name.
 */
#include "platform/platform.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "base/text.h"

namespace platform {
namespace {

// Carriage returns are trimmed too, so files with CRLF line ends parse the same.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One os-release value: shell-style, plain or in single or double quotes
// (backslash escapes inside double quotes and outside quotes).
std::string unquote(std::string_view v) {
  std::string out;
  // The open quote character, or 0 outside quotes.
  char quote = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parseOSRelease(std::istream& in) {
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // A repeated key keeps its last value; the value is trimmed before unquoting, so spaces inside
    // quotes survive.
    fields[std::string(trim(l.substr(0, eq)))] = unquote(trim(l.substr(eq + 1)));
  }
  return fields;
}

bool listed(std::string_view words, std::string_view word) {
  std::istringstream in{std::string(words)};
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

Platform DetectLinux(const std::filesystem::path& osRelease) {
  Platform p{.OS = "linux", .Distro = "", .Version = ""};
  std::ifstream in(osRelease);
  if (!in) return p;
  auto fields = parseOSRelease(in);
  // operator[] yields an empty string for an absent key, so a file without ID leaves Distro empty.
  std::string id = base::ASCIILower(fields["ID"]);
  std::string like = base::ASCIILower(fields["ID_LIKE"]);
  if (id == "ubuntu" || id == "debian") {
    p.Distro = id;
    p.Version = fields["VERSION_ID"];
  } else if (listed(like, "ubuntu")) {
    p.Distro = "ubuntu";  // derivatives list their closest parent too
  } else if (listed(like, "debian")) {
    p.Distro = "debian";
  } else {
    p.Distro = id;
  }
  return p;
}

Platform Detect() {
#if defined(__APPLE__)
  return Platform{.OS = "darwin", .Distro = "", .Version = ""};
#elif defined(__linux__)
  std::error_code ec;
  if (std::filesystem::exists("/etc/os-release", ec)) return DetectLinux("/etc/os-release");
  return DetectLinux("/usr/lib/os-release");
#else
  struct utsname u {};
  // A failed uname returns every field empty, which InstallHint answers with the general hint.
  if (uname(&u) != 0) return Platform{};
  return Platform{.OS = base::ASCIILower(u.sysname), .Distro = "", .Version = ""};
#endif
}

}  // namespace platform
