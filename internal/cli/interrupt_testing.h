// A seam for tests of the interrupt handler.
#ifndef ZARN_CLI_INTERRUPT_TESTING_H_
#define ZARN_CLI_INTERRUPT_TESTING_H_

#include <atomic>

namespace cli::testing {

// Called by the signal handler once it has read the pipe's descriptor and
// before it writes there; null outside tests.
extern std::atomic<void (*)()> gHandlerHasWakeFd;

}  // namespace cli::testing

#endif  // ZARN_CLI_INTERRUPT_TESTING_H_
