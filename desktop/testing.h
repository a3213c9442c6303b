// Temporary folders and fake engines for tavin's tests.
#ifndef TAVIN_TESTING_H_
#define TAVIN_TESTING_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavin::testing {

// A fresh folder below $ZARN_TEST_TMP (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("ZARN_TEST_TMP");
    const std::string parent = base != nullptr && *base != '\0' ? base : "/tmp";
    std::filesystem::create_directories(parent);
    std::string pattern = parent + "/tavin-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed in " << parent;
    root_ = std::filesystem::canonical(pattern).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes a file, creating its folders; returns its path.
  std::string write(const std::string& rel, const std::string& content = "x") const {
    const std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // A shell script standing in for the engine: body runs with the engine's
  // arguments ("ui" "--app" "--port" N) in the folder itself.
  std::string script(const std::string& rel, const std::string& body) const {
    const std::string p = write(rel, "#!/bin/sh\ncd '" + root_ + "' || exit 99\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return p;
  }

  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string root_;
};

}  // namespace tavin::testing

#endif  // TAVIN_TESTING_H_
