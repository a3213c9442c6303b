// Test helper: runs a function in a child process on a new pseudo-terminal
// and lets the test type keys and read what the child drew.
#ifndef ZARN_CLI_PTY_TESTING_H_
#define ZARN_CLI_PTY_TESTING_H_

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

namespace cli::testing {

class PtyChild {
 public:
  // fn runs in the child with the terminal as its standard input, output and
  // error; its result is the child's exit code.
  explicit PtyChild(const std::function<int()>& fn) {
    struct winsize ws = {.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) _exit(fn());
  }
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  int Master() const { return master_; }

  void Type(std::string_view keys) { (void)!write(master_, keys.data(), keys.size()); }

  // Reads until pred holds for everything read so far; false on timeout or
  // when the terminal closes first.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(screen_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {.fd = master_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return pred(screen_);
      screen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool ReadUntilText(std::string_view needle) {
    return ReadUntil([&](const std::string& s) { return s.find(needle) != std::string::npos; });
  }
  // Reads until a frame drawn after this call (the text after the last
  // clear-below) satisfies pred.
  bool ReadUntilFrame(const std::function<bool(std::string_view frame)>& pred) {
    size_t from = screen_.size();
    return ReadUntil([&](const std::string& s) {
      size_t at = s.rfind("\x1b[J");
      if (at == std::string::npos || at < from) return false;
      return pred(std::string_view(s).substr(at + 3));
    });
  }

  const std::string& Screen() const { return screen_; }
  std::string LastFrame() const {
    size_t at = screen_.rfind("\x1b[J");
    return at == std::string::npos ? screen_ : screen_.substr(at + 3);
  }

  // Waits for the child; returns the raw wait status.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    // Collect what was still in flight.
    ReadUntil([](const std::string&) { return false; }, std::chrono::milliseconds(50));
    return status;
  }

  // The terminal's line settings as seen from this side.
  bool CookedMode() const {
    struct termios t;
    if (tcgetattr(master_, &t) != 0) return false;
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG) &&
           (t.c_iflag & ICRNL);
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

}  // namespace cli::testing

#endif  // ZARN_CLI_PTY_TESTING_H_
