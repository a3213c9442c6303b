// A child process with its three standard streams on pipes: the small part of
// a process facility that the engine supervisor needs.
//
// Every pipe end of ours is close-on-exec, so no later child of the app (a
// browser launcher, the file manager) holds the write end of the child's
// standard input: closing it here is what the child sees as its end.
// Signals go through a pidfd, so they never reach a process that took over
// the child's pid after it was reaped.
#ifndef TAVIN_CHILD_PROCESS_H_
#define TAVIN_CHILD_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavin {

// An owned file descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// Reads what is available on fd into *out, blocking until at least one byte
// or the end arrives. Returns false at the end of the stream (or on a read
// error, which ends the stream for the reader alike).
bool readSome(int fd, std::string* out);

class ChildProcess {
 public:
  // Starts executable with args (args[0] is not the program name) and the
  // app's environment and working folder. Fails with the system's reason
  // when the program cannot be run.
  static base::Result<std::unique_ptr<ChildProcess>> launch(const std::string& executable,
                                                            const std::vector<std::string>& args);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Neither waits for the child nor signals it.
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }
  int outFd() const { return out_.get(); }
  int errFd() const { return err_.get(); }
  // Readable when the child has ended.
  int pidFd() const { return pidfd_.get(); }

  // Closes the write end of the child's standard input; later calls do nothing.
  void closeInput() { in_.reset(); }

  // Whether the child has not ended yet.
  bool running() const;

  // Sends SIGTERM unless the child has been reaped.
  void terminate() const;

  // Waits for the child's end and reaps it. Returns the exit code, or the
  // signal number when a signal ended it. Call once, from one thread.
  int waitForExit();

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
};

}  // namespace tavin

#endif  // TAVIN_CHILD_PROCESS_H_
