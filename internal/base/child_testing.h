// Test helper: runs a function in a child process, its standard streams on
// pipes or on a new pseudo-terminal, and lets the test type input, read what
// the child wrote and collect how it ended.
#ifndef ZARN_BASE_CHILD_TESTING_H_
#define ZARN_BASE_CHILD_TESTING_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace base::testing {

// Where the child's standard streams go.
enum class Io {
  kPipes,           // input /dev/null (as in CI), output and error on pipes
  kPipesWithInput,  // the same with input on a pipe the test writes
  kTerminal,        // all three on an 80 × 24 pseudo-terminal
};

// How a child ended and everything it wrote. On a terminal, out is the
// screen and err is empty.
struct Exit {
  int code = -1;  // -1 unless the child exited normally
  bool signaled = false;
  int signal = 0;  // the signal that ended it, when signaled
  std::string out, err;
};

// A child process running fn, whose result is its exit code (fn may also
// replace the process and never return). Killed if not waited for.
class Child {
 public:
  explicit Child(const std::function<int()>& fn, Io io = Io::kPipes);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig);

  // Writes to the child's input: the terminal, or the input pipe.
  void Type(std::string_view keys);
  // Ends the input pipe (kPipesWithInput).
  void CloseInput();

  // Reads the child's output (the terminal, or standard output) until pred
  // holds for everything read so far; false on timeout or when the output
  // ends first.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds timeout = kTimeout);
  bool ReadUntilText(std::string_view needle, std::chrono::milliseconds timeout = kTimeout);
  // Reads until a frame drawn after this call (the text after the last
  // clear-below) satisfies pred.
  bool ReadUntilFrame(const std::function<bool(std::string_view frame)>& pred,
                      std::chrono::milliseconds timeout = kTimeout);
  // Reads standard error until it holds needle (pipes only).
  bool ReadErrUntilText(std::string_view needle, std::chrono::milliseconds timeout = kTimeout);

  // The output (the screen, on a terminal) read so far.
  const std::string& Out() const { return out_.text; }
  // The text after the screen's last clear-below: the frame drawn last.
  std::string LastFrame() const;
  // Whether the terminal's line settings are cooked, as seen from this side.
  bool CookedMode() const;

  // Reads the output to its end and waits for the child. The terminal stays
  // open for CookedMode until the Child is destroyed.
  Exit Wait();

 private:
  static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(60);

  struct Stream {
    int fd = -1;
    std::string text;
  };
  static bool readUntil(Stream* s, const std::function<bool(const std::string&)>& pred,
                        std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  bool terminal_ = false;
  bool waited_ = false;
  int in_ = -1;  // the input pipe; on a terminal, the output's descriptor
  Stream out_, err_;
};

}  // namespace base::testing

#endif  // ZARN_BASE_CHILD_TESTING_H_
