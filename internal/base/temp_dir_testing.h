// Test helper: a fresh temporary folder for one test, and the plain file
// writers and readers tests fill it with and look into it with.
#ifndef ZARN_BASE_TEMP_DIR_TESTING_H_
#define ZARN_BASE_TEMP_DIR_TESTING_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base::testing {

// A fresh folder below $ZARN_TEST_TMP (ctest points it into the build tree),
// else below the system's temporary folder; Root is its real path. The
// destructor removes it with everything in it, after giving back to every
// folder the permissions a test may have taken away. Construction throws
// std::filesystem::filesystem_error when no folder can be made.
class TempDir {
 public:
  TempDir();
  // The same below parent, for a test that needs a given file system.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(std::string_view rel) const;

  // Writes a file below the folder, creating its folders; returns its path.
  std::string Write(std::string_view rel, std::string_view content = "x") const;
  std::string Write(std::string_view rel, std::span<const uint8_t> content) const;
  // Makes a folder below the folder, with its parents; returns its path.
  std::string Mkdir(std::string_view rel) const;
  // The content of a file below the folder; see ReadAll.
  std::string Read(std::string_view rel) const;

 private:
  std::string root_;
};

// Writes content to the file at path, creating its folders.
void WriteFile(const std::string& path, std::string_view content);
void WriteFile(const std::string& path, std::span<const uint8_t> content);

// The whole content of the file at path; empty when it cannot be read.
std::string ReadAll(const std::string& path);

}  // namespace base::testing

#endif  // ZARN_BASE_TEMP_DIR_TESTING_H_
