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
// back when the guard goes, or, with kKeepCaught, the signals stay caught
// and ignored until the process ends (so a late one cannot cut an orderly
// exit short). One guard per process at a time.
class InterruptGuard {
 public:
  enum AfterGuard { kRestore, kKeepCaught };

  explicit InterruptGuard(std::initializer_list<int> signals = {SIGINT}, AfterGuard after = kRestore);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  std::stop_token Token() const;

  // Requests the stop without a signal and hands the signals back to their
  // earlier handling at once, so one that follows has its usual effect.
  // Safe from any thread.
  void Finish();

 private:
  struct state;
  std::unique_ptr<state> st_;
};

}  // namespace cli

#endif  // ZARN_CLI_INTERRUPT_H_
