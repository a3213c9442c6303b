// Splitting work over threads of the calling call.
#ifndef ZARN_ADJUST_PARALLEL_H_
#define ZARN_ADJUST_PARALLEL_H_

#include <cstdint>
#include <functional>

namespace adjust::detail {

// Runs fn(0) ... fn(n - 1) on n threads at once (inline when n is 1) and
// waits for all of them.
void runWorkers(int64_t n, const std::function<void(int64_t)>& fn);

// Cuts rows 0..h-1 into contiguous ranges [y0, y1), one per worker, with at
// least 16 rows per worker when there are that many, and waits for all.
void parallelRows(int64_t h, const std::function<void(int64_t, int64_t)>& rows);

}  // namespace adjust::detail

#endif  // ZARN_ADJUST_PARALLEL_H_
