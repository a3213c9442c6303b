/*
 * Implements Child. The constructor forks either under forkpty, where one master descriptor serves
 * as both output and input, or with close-on-exec pipes duplicated onto the child's standard
 * streams. All reading goes through readUntil, which polls one Stream up to a deadline and appends
 * to its text until a predicate holds, so later reads and LastFrame see everything read before.
 * Wait drains the output, reaps the child and marks it waited so the destructor does not kill it,
 * then packs status and text into an Exit.
 */
#include "base/child_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace base::testing {

Child::Child(const std::function<int()>& fn, Io io) : terminal_(io == Io::kTerminal) {
  if (terminal_) {
    // The pseudo-terminal gets a fixed 80-column, 24-row window.
    struct winsize ws = {.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    int master = -1;
    pid_ = forkpty(&master, nullptr, nullptr, &ws);
    // _exit skips atexit handlers and stdio flushing, so the child ends with fn's result as its
    // exit code.
    if (pid_ == 0) _exit(fn());
    out_.fd = master;
    // in_ shares the master descriptor with out_.fd. The destructor closes it only through out_
    // and skips CloseInput on terminals, so it is not closed twice.
    in_ = master;
    return;
  }
  int out[2], err[2], in[2] = {-1, -1};
  // On a failed pipe the constructor returns with pid_ still -1, so Started() is false.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  if (io == Io::kPipesWithInput && pipe2(in, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // Without an input pipe, stdin is /dev/null, so the child's first read sees end of input.
    int input = in[0] >= 0 ? in[0] : open("/dev/null", O_RDONLY);
    // dup2 copies do not carry O_CLOEXEC, so the standard streams survive an exec inside fn while
    // the original pipe ends close.
    dup2(input, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    _exit(fn());
  }
  // The parent must close the child's ends, or its own write ends would keep the pipes open and
  // reads would never see end of file.
  close(out[1]);
  close(err[1]);
  if (in[0] >= 0) close(in[0]);
  out_.fd = out[0];
  err_.fd = err[0];
  in_ = in[1];
}

Child::~Child() {
  // A child never waited for is killed and then reaped, so no zombie is left.
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_.fd >= 0) close(out_.fd);
  if (err_.fd >= 0) close(err_.fd);
  if (!terminal_) CloseInput();
}

void Child::Signal(int sig) { kill(pid_, sig); }

// The (void)! silences write's unused-result warning; a short or failed write is ignored.
void Child::Type(std::string_view keys) { (void)!write(in_, keys.data(), keys.size()); }

void Child::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool Child::readUntil(Stream* s, const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // pred is checked before each read, so text already buffered can satisfy it without waiting.
  while (!pred(s->text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {.fd = s->fd, .events = POLLIN, .revents = 0};
    // A poll timeout or interruption loops back, and the remaining time is recomputed each pass,
    // so the deadline holds.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(s->fd, buf, sizeof buf);
    // At end of output or on a failed read, the final pred check decides the result.
    if (n <= 0) return pred(s->text);
    s->text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool Child::ReadUntil(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds timeout) {
  return readUntil(&out_, pred, timeout);
}

static std::function<bool(const std::string&)> holds(std::string_view needle) {
  return [needle](const std::string& s) { return s.find(needle) != std::string::npos; };
}

bool Child::ReadUntilText(std::string_view needle, std::chrono::milliseconds timeout) {
  return readUntil(&out_, holds(needle), timeout);
}

bool Child::ReadUntilFrame(const std::function<bool(std::string_view frame)>& pred,
                           std::chrono::milliseconds timeout) {
  // Only a clear-below written after this call counts: its position must be at or past the text
  // already read. The 3 skips the escape's three bytes.
  const size_t from = out_.text.size();
  return readUntil(
      &out_,
      [&](const std::string& s) {
        size_t at = s.rfind("\x1b[J");
        return at != std::string::npos && at >= from && pred(std::string_view(s).substr(at + 3));
      },
      timeout);
}

bool Child::ReadErrUntilText(std::string_view needle, std::chrono::milliseconds timeout) {
  return readUntil(&err_, holds(needle), timeout);
}

std::string Child::LastFrame() const {
  size_t at = out_.text.rfind("\x1b[J");
  // Before any clear-below, the whole output counts as the frame.
  return at == std::string::npos ? out_.text : out_.text.substr(at + 3);
}

bool Child::CookedMode() const {
  struct termios t;
  if (tcgetattr(out_.fd, &t) != 0) return false;
  // All four settings must be on: canonical input, echo, signal keys and CR-to-NL mapping. A
  // failed tcgetattr, as on a pipe, gives false.
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG) && (t.c_iflag & ICRNL);
}

Exit Child::Wait() {
  auto never = [](const std::string&) { return false; };
  int status = 0;
  if (terminal_) {
    // On a terminal the child is reaped before reading, so the 50 ms read collects only what is
    // already buffered.
    waitpid(pid_, &status, 0);
    // Collect what was still in flight; the terminal never reports its end
    // while this side holds it open.
    readUntil(&out_, never, std::chrono::milliseconds(50));
  } else {
    // Read both pipes to their end first, so a full pipe never blocks the child.
    std::thread errReader([&] { readUntil(&err_, never, std::chrono::hours(1)); });
    // Standard output is read on this thread while standard error is read on the other, and the
    // child is reaped only after both reach end of file.
    readUntil(&out_, never, std::chrono::hours(1));
    errReader.join();
    waitpid(pid_, &status, 0);
  }
  waited_ = true;
  Exit e;
  // A child ended by a signal gets code -1, and a note naming the signal is added to err.
  e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  e.signaled = WIFSIGNALED(status);
  e.signal = e.signaled ? WTERMSIG(status) : 0;
  e.out = out_.text;
  e.err = err_.text;
  if (e.signaled) e.err += "[killed by signal " + std::to_string(e.signal) + "]";
  return e;
}

}  // namespace base::testing
