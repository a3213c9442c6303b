// Signals as a stop request, for commands that run until interrupted.
#ifndef ZARN_CLI_INTERRUPT_H_
#define ZARN_CLI_INTERRUPT_H_

#include <csignal>
#include <initializer_list>
#include <memory>
#include <stop_token>

namespace cli {

// The given signals cancel the stop source while the guard lives: the first
// one requests the stop, later ones are ignored. The earlier handling comes
// back when the guard goes.
class InterruptGuard {
 public:
  explicit InterruptGuard(std::initializer_list<int> signals = {SIGINT});
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  std::stop_token Token() const;

 private:
  struct state;
  std::unique_ptr<state> st_;
};

}  // namespace cli

#endif  // ZARN_CLI_INTERRUPT_H_
