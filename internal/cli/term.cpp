#include "cli/term.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace cli {
namespace {

// State shared with the signal handler; written only while no guard is
// active or with the handlers not yet installed.
std::atomic<bool> gActive{false};
int gFd = -1;
int gDrawFd = -1;
struct termios gSaved;
struct sigaction gOldInt;
struct sigaction gOldTerm;
volatile sig_atomic_t gInstalledInt = 0;
volatile sig_atomic_t gInstalledTerm = 0;

void restoreHandlers() {
  if (gInstalledInt) sigaction(SIGINT, &gOldInt, nullptr);
  if (gInstalledTerm) sigaction(SIGTERM, &gOldTerm, nullptr);
  gInstalledInt = 0;
  gInstalledTerm = 0;
}

// Gives the terminal back, shows the cursor, then lets the signal have the
// effect it had before the guard (normally ending the process).
void onSignal(int sig) {
  int saved = errno;
  tcsetattr(gFd, TCSANOW, &gSaved);
  static const char kShowCursor[] = "\x1b[?25h";
  if (gDrawFd >= 0) (void)!write(gDrawFd, kShowCursor, sizeof kShowCursor - 1);
  restoreHandlers();
  gActive.store(false);
  raise(sig);
  errno = saved;
}

void install(int sig, struct sigaction* old, volatile sig_atomic_t* installed) {
  struct sigaction current;
  if (sigaction(sig, nullptr, &current) != 0) return;
  if (current.sa_handler == SIG_IGN) return;  // nothing would happen anyway
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = onSignal;
  sigemptyset(&act.sa_mask);
  sigaddset(&act.sa_mask, SIGINT);
  sigaddset(&act.sa_mask, SIGTERM);
  *old = current;
  if (sigaction(sig, &act, nullptr) == 0) *installed = 1;
}

}  // namespace

bool IsTerminal(int fd) {
  struct termios t;
  return tcgetattr(fd, &t) == 0;
}

bool IsTerminal(std::FILE* file) { return file != nullptr && IsTerminal(fileno(file)); }

base::Result<std::unique_ptr<RawMode>> RawMode::Enter(int fd, int drawFd) {
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    return base::Failf("not a terminal: {}", std::strerror(errno));
  }
  bool expected = false;
  if (!gActive.compare_exchange_strong(expected, true)) {
    return base::Fail("the terminal is already in use by another prompt");
  }
  gFd = fd;
  gDrawFd = drawFd;
  gSaved = saved;
  install(SIGINT, &gOldInt, &gInstalledInt);
  install(SIGTERM, &gOldTerm, &gInstalledTerm);

  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    int err = errno;
    restoreHandlers();
    gActive.store(false);
    return base::Failf("set terminal mode: {}", std::strerror(err));
  }
  return std::unique_ptr<RawMode>(new RawMode());
}

RawMode::~RawMode() {
  // Block the two signals so the handler never sees a half-restored state.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  if (gActive.load()) {
    tcsetattr(gFd, TCSANOW, &gSaved);
    restoreHandlers();
    gActive.store(false);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int TerminalWidth(int fd) {
  struct winsize ws;
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace cli
