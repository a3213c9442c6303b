// Temporary folders and fake engines for tavin's tests.
#ifndef TAVIN_TESTING_H_
#define TAVIN_TESTING_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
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

// A FIFO at path and a thread that opens it for writing, which blocks until
// some reader opens it. Once one has, the thread runs hold (if any) and
// closes its end, so the reader sees the end of the stream. The destructor
// opens the FIFO itself, so the thread never waits for a reader that does
// not come.
class FifoWriter {
 public:
  explicit FifoWriter(std::string path, std::function<void()> hold = {})
      : path_(std::move(path)), hold_(std::move(hold)) {
    if (mkfifo(path_.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << path_;
    thread_ = std::thread([this] {
      const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (!releasing_) {
        opened_ = true;
        if (hold_) hold_();
      }
      if (fd >= 0) close(fd);
    });
  }
  ~FifoWriter() {
    releasing_ = true;
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0) close(fd);
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  const std::string& path() const { return path_; }
  // Whether a reader other than the destructor opened the FIFO.
  bool opened() const { return opened_; }

 private:
  std::string path_;
  std::function<void()> hold_;
  std::atomic<bool> releasing_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

}  // namespace tavin::testing

#endif  // TAVIN_TESTING_H_
