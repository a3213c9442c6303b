// The interrupt handling of a running command. A signal handler may not take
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
#include <mutex>
#include <thread>
#include <vector>

#include "cli/interrupt.h"
#include "cli/interrupt_testing.h"

namespace cli {
namespace {

std::atomic<int> gWakeFd{-1};
// Handlers between their read of gWakeFd and the end of their write: a
// guard closes its pipe only once there are none, or a handler on another
// thread could write into a descriptor that has since got the number.
std::atomic<int> gHandlersWriting{0};

constexpr char kInterrupt = 'i';
constexpr char kQuit = 'q';

void onInterrupt(int) {
  int saved = errno;
  gHandlersWriting.fetch_add(1);
  int fd = gWakeFd.load();
  if (fd >= 0) {
    if (auto hook = testing::gHandlerHasWakeFd.load()) hook();
    (void)!write(fd, &kInterrupt, 1);
  }
  gHandlersWriting.fetch_sub(1);
  errno = saved;
}

}  // namespace

namespace testing {
std::atomic<void (*)()> gHandlerHasWakeFd{nullptr};
}  // namespace testing

struct InterruptGuard::state {
  std::stop_source stop;
  int pipeFds[2] = {-1, -1};
  std::vector<int> signals;
  std::vector<struct sigaction> old;
  std::vector<bool> installed;  // under mu
  std::mutex mu;
  AfterGuard after;
  std::thread watcher;

  void restore() {
    std::lock_guard lock(mu);
    for (std::size_t k = 0; k < signals.size(); ++k) {
      if (installed[k]) sigaction(signals[k], &old[k], nullptr);
      installed[k] = false;
    }
  }
};

InterruptGuard::InterruptGuard(std::initializer_list<int> signals, AfterGuard after)
    : st_(std::make_unique<state>()) {
  st_->after = after;
  st_->signals.assign(signals.begin(), signals.end());
  st_->old.resize(st_->signals.size());
  st_->installed.resize(st_->signals.size());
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
  std::lock_guard lock(st_->mu);
  for (std::size_t k = 0; k < st_->signals.size(); ++k) {
    st_->installed[k] = sigaction(st_->signals[k], &act, &st_->old[k]) == 0;
  }
}

InterruptGuard::~InterruptGuard() {
  // Kept handlers find no pipe behind them and ignore the signal.
  if (st_->after == kRestore) st_->restore();
  gWakeFd.store(-1);
  while (gHandlersWriting.load() != 0) std::this_thread::yield();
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

std::stop_token InterruptGuard::Token() const { return st_->stop.get_token(); }

void InterruptGuard::Finish() {
  st_->restore();
  st_->stop.request_stop();
}

}  // namespace cli
