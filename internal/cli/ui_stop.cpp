// A signal handler may not take locks, and requesting a stop runs callbacks
// that do, so the handler only writes a byte to a pipe; a watcher thread
// turns it into the stop request.
#include "cli/ui_stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

namespace cli::detail {
namespace {

std::atomic<int> gUIWakeFd{-1};

constexpr char kSignal = 's';
constexpr char kQuit = 'q';
constexpr int kSignals[] = {SIGINT, SIGTERM};

void onSignal(int) {
  int saved = errno;
  int fd = gUIWakeFd.load();
  if (fd >= 0) (void)!write(fd, &kSignal, 1);
  errno = saved;
}

}  // namespace

struct uiStop::state {
  std::stop_source stop;
  int pipeFds[2] = {-1, -1};
  struct sigaction old[2] {};
  bool installed = false;
  std::mutex mu;  // guards restoring the signals
  std::thread watcher;
};

uiStop::uiStop() : st_(std::make_shared<state>()) {
  if (pipe2(st_->pipeFds, O_CLOEXEC) != 0) return;
  fcntl(st_->pipeFds[1], F_SETFL, O_NONBLOCK);
  gUIWakeFd.store(st_->pipeFds[1]);
  state* s = st_.get();
  s->watcher = std::thread([s] {
    for (;;) {
      char c = 0;
      ssize_t n = read(s->pipeFds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kQuit) return;
      s->stop.request_stop();  // later signals land here too and change nothing
    }
  });
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = onSignal;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  std::lock_guard lk(st_->mu);
  st_->installed = true;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &act, &st_->old[i]);
}

uiStop::~uiStop() {
  // The handlers stay installed: with no pipe behind them, a late signal is
  // caught and ignored until the process ends.
  gUIWakeFd.store(-1);
  if (st_->watcher.joinable()) {
    fcntl(st_->pipeFds[1], F_SETFL, 0);
    (void)!write(st_->pipeFds[1], &kQuit, 1);
    st_->watcher.join();
  }
  for (int fd : st_->pipeFds) {
    if (fd >= 0) close(fd);
  }
}

std::stop_token uiStop::Token() const { return st_->stop.get_token(); }

void uiStop::EndOfInput() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->installed) {
      for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &st_->old[i], nullptr);
      st_->installed = false;
    }
  }
  st_->stop.request_stop();
}

}  // namespace cli::detail
