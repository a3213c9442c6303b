/*
 * Each TempDir gets a fresh folder from mkdtemp, keeps its canonical path in root_ and builds
 * every helper path by appending to it. The destructor reopens folder permissions before deleting
 * the tree, and Write and Read go through WriteFile and ReadAll.
 */
#include "base/temp_dir_testing.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace base::testing {
namespace {

namespace fs = std::filesystem;

std::string defaultParent() {
  const char* dir = std::getenv("ZARN_TEST_TMP");
  // An unset and an empty ZARN_TEST_TMP both fall back to the system temporary folder.
  return dir != nullptr && *dir != '\0' ? std::string(dir) : fs::temp_directory_path().string();
}

}  // namespace

TempDir::TempDir() : TempDir(defaultParent()) {}

TempDir::TempDir(const std::string& parent) {
  // mkdtemp makes only the last component, so missing parents come first; this throws on failure.
  fs::create_directories(parent);
  std::string pattern = parent + "/zarn-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("cannot make a temporary folder", parent, std::error_code(errno, std::generic_category()));
  }
  // canonical resolves symlinks in the parent, so Root equals its own canonical form.
  root_ = fs::canonical(pattern).string();
}

TempDir::~TempDir() {
  // Give back permissions that tests took away, so everything can go.
  std::error_code ec;
  // Each folder is chmodded when visited, before increment descends into it, so a folder locked
  // with mode 0 can be opened by then.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks to folders are left alone, since chmod would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(root_.c_str(), 0755);
  fs::remove_all(root_, ec);
}

std::string TempDir::Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  std::string p = Path(rel);
  WriteFile(p, content);
  return p;
}

std::string TempDir::Write(std::string_view rel, std::span<const uint8_t> content) const {
  std::string p = Path(rel);
  WriteFile(p, content);
  return p;
}

std::string TempDir::Mkdir(std::string_view rel) const {
  std::string p = Path(rel);
  fs::create_directories(p);
  return p;
}

std::string TempDir::Read(std::string_view rel) const { return ReadAll(Path(rel)); }

void WriteFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are written out
  // before WriteFile returns.
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

void WriteFile(const std::string& path, std::span<const uint8_t> content) {
  WriteFile(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    // Stops when fread returns 0, at end of file or on error; a file that cannot be opened gives
    // an empty string.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace base::testing
