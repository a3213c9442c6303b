// Test helper: a FIFO with a writer that goes away once a reader came, for
// tests of code that must not wait on a pipe.
#ifndef ZARN_BASE_FIFO_TESTING_H_
#define ZARN_BASE_FIFO_TESTING_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace base::testing {

// A FIFO at path and a thread that opens it for writing, which blocks until
// some reader opens it. Once one has, the thread runs hold (if any) and
// closes its end, so the reader sees the end of the stream. The destructor
// opens the FIFO itself, so the thread never waits for a reader that does
// not come.
class FifoWriter {
 public:
  explicit FifoWriter(std::string path, std::function<void()> hold = {})
      : path_(std::move(path)), hold_(std::move(hold)) {
    if (::mkfifo(path_.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << path_;
    thread_ = std::thread([this] {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (!releasing_) {
        opened_ = true;
        if (hold_) hold_();
      }
      if (fd >= 0) ::close(fd);
    });
  }
  ~FifoWriter() {
    releasing_ = true;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0) ::close(fd);
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  const std::string& Path() const { return path_; }
  // Whether a reader other than the destructor opened the FIFO.
  bool Opened() const { return opened_; }

 private:
  std::string path_;
  std::function<void()> hold_;
  std::atomic<bool> releasing_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

}  // namespace base::testing

#endif  // ZARN_BASE_FIFO_TESTING_H_
