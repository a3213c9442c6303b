#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserr.h"

extern char** environ;

namespace {

// glibc 2.36 declares these without C linkage for C++; the system calls
// themselves are plain.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

}  // namespace

namespace tavin {

bool readSome(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

namespace {

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Error("pipe: " + base::ErrnoText(errno)));
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Owns the spawn attributes and file actions for one launch.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::launch(const std::string& executable,
                                                                  const std::vector<std::string>& args) {
  auto in = makePipe();
  if (!in) return std::unexpected(in.error());
  auto out = makePipe();
  if (!out) return std::unexpected(out.error());
  auto err = makePipe();
  if (!err) return std::unexpected(err.error());

  SpawnSetup setup;
  // dup2 clears close-on-exec on the copies, so the child keeps exactly
  // these three and none of the app's own ends.
  posix_spawn_file_actions_adddup2(&setup.actions, in->read.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.Get(), STDERR_FILENO);
  // The child starts with the signals it catches at their defaults and none
  // blocked, whatever the app's threads block.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(base::PathError("exec", executable, rc));

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  // The child is not reaped before waitForExit, so its pid is still its own.
  child->pidfd_ = base::UniqueFd(pidfdOpen(pid));
  if (child->pidfd_.Get() < 0) {
    const int e = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::unexpected(base::Error("pidfd_open: " + base::ErrnoText(e)));
  }
  child->in_ = std::move(in->write);
  child->out_ = std::move(out->read);
  child->err_ = std::move(err->read);
  // The child's ends close here as the pipes go out of scope.
  return child;
}

bool ChildProcess::running() const {
  pollfd p{pidfd_.Get(), POLLIN, 0};
  while (poll(&p, 1, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return (p.revents & POLLIN) == 0;
}

void ChildProcess::terminate() const {
  // After the child was reaped this fails with ESRCH and reaches nobody.
  pidfdSendSignal(pidfd_.Get(), SIGTERM);
}

int ChildProcess::waitForExit() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return status;
}

}  // namespace tavin
