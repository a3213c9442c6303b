// Temporary folders and fake engines for tavin's tests.
#ifndef TAVIN_TESTING_H_
#define TAVIN_TESTING_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir_testing.h"

namespace tavin::testing {

using base::testing::TempDir;

// A shell script in dir standing in for the engine: body runs with the
// engine's arguments ("ui" "--app" "--port" N) in dir itself.
inline std::string script(const TempDir& dir, const std::string& rel, const std::string& body) {
  const std::string p = dir.Write(rel, "#!/bin/sh\ncd '" + dir.Root() + "' || exit 99\n" + body + "\n");
  chmod(p.c_str(), 0755);
  return p;
}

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
