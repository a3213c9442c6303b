// Terminal basics: the terminal test and a raw-mode guard that gives the
// terminal back on every way out (normal return, error, exception, and
// SIGINT or SIGTERM, which restore first and then take their usual effect).
#ifndef ZARN_CLI_TERM_H_
#define ZARN_CLI_TERM_H_

#include <termios.h>

#include <cstdio>
#include <memory>

#include "base/error.h"

namespace cli {

// True when fd refers to a terminal (its attributes can be read).
bool IsTerminal(int fd);
bool IsTerminal(std::FILE* file);

// Puts a terminal into raw mode for reading single keys (no echo, no line
// editing, no signal keys: Ctrl+C arrives as byte 3) and restores the saved
// attributes when destroyed. Only one guard may be active at a time.
class RawMode {
 public:
  // Fails when fd is not a terminal or another guard is active. When a
  // signal ends the process, the cursor is shown again on drawFd (if >= 0).
  static base::Result<std::unique_ptr<RawMode>> Enter(int fd, int drawFd = -1);
  ~RawMode();

  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  RawMode() = default;
};

// The width of the terminal on fd in columns, or 80 when unknown.
int TerminalWidth(int fd);

}  // namespace cli

#endif  // ZARN_CLI_TERM_H_
