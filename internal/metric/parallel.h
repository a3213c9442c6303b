// Splitting a range of work over short-lived worker threads.
#ifndef ZARN_METRIC_PARALLEL_H_
#define ZARN_METRIC_PARALLEL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/threads.h"

namespace metric::detail {

// Processors this process may run on, at least 1.
inline int usableProcessors() { return static_cast<int>(base::UsableProcessors()); }

struct workRange {
  int64_t lo = 0;
  int64_t hi = 0;
  bool operator==(const workRange&) const = default;
};

// The ranges parallelFor hands out for n items with procs processors:
// min(procs, max(n / 64, 1)) workers over contiguous ranges of
// ceil(n / workers); a single range [0, n) when that is one worker.
std::vector<workRange> splitWork(int64_t n, int procs);

// Runs f(lo, hi) over a split of 0 … n-1 and returns when all parts are
// done. One part runs on the calling thread; several run one thread each.
// Calls may nest; each waits only for its own threads.
template <typename F>
void parallelFor(int64_t n, F&& f) {
  const std::vector<workRange> ranges = splitWork(n, usableProcessors());
  if (ranges.size() <= 1) {
    f(int64_t{0}, n);
    return;
  }
  std::vector<base::WorkerThread> threads;
  threads.reserve(ranges.size());
  for (const workRange& r : ranges) {
    try {
      threads.emplace_back([&f, r] { f(r.lo, r.hi); });
    } catch (const std::system_error&) {
      // No thread to be had: do this part here rather than fail the score.
      f(r.lo, r.hi);
    }
  }
}

}  // namespace metric::detail

#endif  // ZARN_METRIC_PARALLEL_H_
