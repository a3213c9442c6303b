// The metric's work split: base::ParallelFor with at least 64 items per
// worker, so ranges shorter than 128 are never split.
#ifndef ZARN_METRIC_PARALLEL_H_
#define ZARN_METRIC_PARALLEL_H_

#include <cstdint>
#include <utility>

#include "base/parallel.h"

namespace metric::detail {

inline constexpr int64_t kMinGrain = 64;

template <typename F>
void parallelFor(int64_t n, F&& f) {
  base::ParallelFor(n, kMinGrain, std::forward<F>(f));
}

}  // namespace metric::detail

#endif  // ZARN_METRIC_PARALLEL_H_
