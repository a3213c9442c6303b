// The metric's work split: base::ParallelFor with at least 64 items per
// worker, so ranges shorter than 128 are never split.
#ifndef ZARN_METRIC_PARALLEL_H_
#define ZARN_METRIC_PARALLEL_H_

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/parallel.h"
#include "base/threads.h"

namespace metric::detail {

inline constexpr int64_t kMinGrain = 64;

template <typename F>
void parallelFor(int64_t n, F&& f) {
  base::ParallelFor(n, kMinGrain, std::forward<F>(f));
}

// The workers parallelFor gives n items: min(P, max(n / 64, 1)).
inline int64_t workersFor(int64_t n) {
  return std::min(base::UsableProcessors(), std::max<int64_t>(n / kMinGrain, 1));
}

// f(lo, hi) over n items of `samples` samples each, split into as many
// ranges as parallelFor gives n·samples samples: rows of a pixel pass go
// to as many workers as its pixels would.
template <typename F>
void parallelForSamples(int64_t n, int64_t samples, F&& f) {
  base::ParallelFor(n, 1, workersFor(n * samples), std::forward<F>(f));
}

}  // namespace metric::detail

#endif  // ZARN_METRIC_PARALLEL_H_
