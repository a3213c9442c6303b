// The interrupt handling of a running batch. A signal handler may not take
// locks, and requesting a stop runs the stop callbacks (which do), so the
// handler only writes a byte to a pipe and a watcher thread turns the first
// one into the stop request.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <thread>

#include "cli/bulk_signal.h"

namespace cli::detail {
namespace {

std::atomic<int> gWakeFd{-1};

constexpr char kInterrupt = 'i';

// A terminate or hang-up (timeout, a service manager, a closed terminal) stops
// the batch like Ctrl+C, so its temporary files are removed too.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = std::size(kStopSignals);
constexpr char kQuit = 'q';

void onInterrupt(int) {
  int saved = errno;
  int fd = gWakeFd.load();
  if (fd >= 0) (void)!write(fd, &kInterrupt, 1);
  errno = saved;
}

}  // namespace

struct interruptGuard::state {
  std::stop_source stop;
  int pipeFds[2] = {-1, -1};
  struct sigaction old[kSignalCount] {};
  bool installed[kSignalCount] = {};
  std::thread watcher;
};

interruptGuard::interruptGuard() : st_(std::make_unique<state>()) {
  if (pipe2(st_->pipeFds, O_CLOEXEC) != 0) return;
  // A full pipe must never block the handler; one byte is enough anyway.
  fcntl(st_->pipeFds[1], F_SETFL, O_NONBLOCK);
  gWakeFd.store(st_->pipeFds[1]);

  state* s = st_.get();
  s->watcher = std::thread([s] {
    bool stopped = false;
    for (;;) {
      char c = 0;
      ssize_t n = read(s->pipeFds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kQuit) return;
      // Only the first interrupt counts; later ones are read and dropped.
      if (!stopped) {
        stopped = true;
        s->stop.request_stop();
      }
    }
  });

  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = onInterrupt;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  for (std::size_t k = 0; k < kSignalCount; ++k) {
    st_->installed[k] = sigaction(kStopSignals[k], &act, &st_->old[k]) == 0;
  }
}

interruptGuard::~interruptGuard() {
  for (std::size_t k = 0; k < kSignalCount; ++k) {
    if (st_->installed[k]) sigaction(kStopSignals[k], &st_->old[k], nullptr);
  }
  gWakeFd.store(-1);
  if (st_->watcher.joinable()) {
    // The write end may be full of interrupts; a blocking write still gets
    // through once the watcher has drained them.
    fcntl(st_->pipeFds[1], F_SETFL, 0);
    (void)!write(st_->pipeFds[1], &kQuit, 1);
    st_->watcher.join();
  }
  for (int fd : st_->pipeFds) {
    if (fd >= 0) close(fd);
  }
}

std::stop_token interruptGuard::Token() const { return st_->stop.get_token(); }

}  // namespace cli::detail
