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

// Ranges per worker of parallelForSamples: the workers take them as they
// come free, so one that starts late or is held up by another process
// delays the pass by a short range only.
inline constexpr int64_t kRangesPerWorker = 4;

// f(lo, hi) over n items of `samples` samples each, for as many workers as
// parallelFor gives n·samples samples: rows of a pixel pass go to as many
// workers as its pixels would, each taking several ranges.
template <typename F>
void parallelForSamples(int64_t n, int64_t samples, F&& f) {
  const int64_t workers = workersFor(n * samples);
  base::ParallelFor(n, 1, workers == 1 ? 1 : kRangesPerWorker * workers, std::forward<F>(f));
}

}  // namespace metric::detail

#endif  // ZARN_METRIC_PARALLEL_H_
