// Splitting one call's work over the process's shared worker threads.
#ifndef ZARN_BASE_PARALLEL_H_
#define ZARN_BASE_PARALLEL_H_

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/threads.h"

namespace base {

// Runs fn(0) … fn(n - 1): fn(0) on the calling thread, the others on the
// process's shared worker threads as they come free, and on the calling
// thread for what none has taken. Returns when all are done. The tasks may
// run one after another, so none may wait for another. Calls may nest and
// may come from several threads at once.
void RunWorkers(int64_t n, const std::function<void(int64_t)>& fn);

struct WorkRange {
  int64_t Lo = 0;
  int64_t Hi = 0;
  bool operator==(const WorkRange&) const = default;
};

// The split of 0 … n-1 for procs processors: min(procs, max(n / minGrain, 1))
// workers over contiguous ranges of ceil(n / workers) items. Empty when n
// is 0 or less.
std::vector<WorkRange> SplitWork(int64_t n, int64_t minGrain, int64_t procs);

// Runs f(lo, hi) over SplitWork(n, minGrain, procs) and returns when every
// range is done; a single range runs inline. Calls may nest; each waits
// only for its own threads.
template <typename F>
void ParallelFor(int64_t n, int64_t minGrain, int64_t procs, F&& f) {
  const std::vector<WorkRange> ranges = SplitWork(n, minGrain, procs);
  if (ranges.size() == 1) {
    f(ranges[0].Lo, ranges[0].Hi);
    return;
  }
  RunWorkers(static_cast<int64_t>(ranges.size()), [&](int64_t k) {
    const WorkRange& r = ranges[static_cast<size_t>(k)];
    f(r.Lo, r.Hi);
  });
}

// The same over SplitWork(n, minGrain, UsableProcessors()).
template <typename F>
void ParallelFor(int64_t n, int64_t minGrain, F&& f) {
  ParallelFor(n, minGrain, UsableProcessors(), std::forward<F>(f));
}

}  // namespace base

#endif  // ZARN_BASE_PARALLEL_H_
