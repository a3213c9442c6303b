// The interrupt handling of a running batch.
#ifndef ZARN_CLI_BULK_SIGNAL_H_
#define ZARN_CLI_BULK_SIGNAL_H_

#include <memory>
#include <stop_token>

namespace cli::detail {

// SIGINT, SIGTERM and SIGHUP cancel the stop source while the guard lives:
// the first signal requests the stop, later ones are ignored. The earlier handling comes back
// when the guard goes.
class interruptGuard {
 public:
  interruptGuard();
  ~interruptGuard();
  interruptGuard(const interruptGuard&) = delete;
  interruptGuard& operator=(const interruptGuard&) = delete;

  std::stop_token Token() const;

 private:
  struct state;
  std::unique_ptr<state> st_;
};

}  // namespace cli::detail

#endif  // ZARN_CLI_BULK_SIGNAL_H_
