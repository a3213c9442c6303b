// Test helpers: run the built zarn program (ZARN_BINARY) as a child process
// and collect its exit code and output.
#ifndef ZARN_CMD_ZARN_RUN_TESTING_H_
#define ZARN_CMD_ZARN_RUN_TESTING_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace entry::testing {

struct RunResult {
  int code = -1;  // -1 unless the program exited normally
  bool signaled = false;
  std::string out, err;
};

// Reads fd to its end.
inline std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Replaces the process with zarn and these arguments.
[[noreturn]] inline void ExecZarn(const std::vector<std::string>& args) {
  std::vector<std::string> all = {ZARN_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(ZARN_BINARY, argv.data());
  _exit(127);
}

// A child process with standard input at /dev/null (as in CI), or on a pipe
// with stdinPipe, and its output streams on pipes. exec runs in the child
// once the streams are in place and must not return (it ends in
// ExecZarn). Killed if not waited for.
class Process {
 public:
  explicit Process(const std::function<void()>& exec, bool stdinPipe = false) {
    int out[2], err[2], in[2] = {-1, -1};
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    if (stdinPipe) {
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    }
    pid_ = fork();
    if (pid_ == 0) {
      int input = stdinPipe ? in[0] : open("/dev/null", O_RDONLY);
      dup2(input, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]);
      close(err[0]);
      exec();
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (stdinPipe) close(in[0]);
    out_ = out[0];
    err_ = err[0];
    in_ = in[1];
  }
  ~Process() {
    if (!waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
    CloseStdin();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard error until it holds needle.
  bool WaitForErr(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return waitFor(err_, &errText_, needle, timeout);
  }
  // Reads standard output until it holds needle.
  bool WaitForOut(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return waitFor(out_, &outText_, needle, timeout);
  }
  // Standard output read so far by WaitForOut.
  const std::string& OutSoFar() const { return outText_; }

  // Ends the child's standard input (with stdinPipe).
  void CloseStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  void Signal(int sig) { kill(pid_, sig); }

  RunResult Wait() {
    // Read both pipes to the end first, so a full pipe never blocks the child.
    RunResult r;
    std::thread outReader([&] { r.out = outText_ + Drain(out_); });
    r.err = errText_ + Drain(err_);
    outReader.join();
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signaled = WIFSIGNALED(status);
    if (r.signaled) r.err += "[killed by signal " + std::to_string(WTERMSIG(status)) + "]";
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool waited_ = false;
  int in_ = -1;
  std::string errText_, outText_;

  static bool waitFor(int fd, std::string* text, std::string_view needle,
                      std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text->find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      text->append(buf, static_cast<size_t>(n));
    }
    return true;
  }
};

// Runs zarn with these arguments to its end.
inline RunResult RunZarn(const std::vector<std::string>& args) {
  return Process([&] { ExecZarn(args); }).Wait();
}

}  // namespace entry::testing

#endif  // ZARN_CMD_ZARN_RUN_TESTING_H_
