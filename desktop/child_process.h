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
#include "base/fd.h"

namespace tavin {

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
  int outFd() const { return out_.Get(); }
  int errFd() const { return err_.Get(); }
  // Readable when the child has ended.
  int pidFd() const { return pidfd_.Get(); }

  // Closes the write end of the child's standard input; later calls do nothing.
  void closeInput() { in_.Reset(); }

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
  base::UniqueFd pidfd_;
  base::UniqueFd in_;
  base::UniqueFd out_;
  base::UniqueFd err_;
};

}  // namespace tavin

#endif  // TAVIN_CHILD_PROCESS_H_
