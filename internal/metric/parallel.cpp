/*
 * Splits n items into contiguous ranges of one rounded-up step, using at most procs workers and at
 * most one worker per 64 items.
 */
#include "metric/parallel.h"

#include <algorithm>
#include <utility>

namespace metric::detail {

std::vector<workRange> splitWork(int64_t n, int procs) {
  const int64_t workers = std::min<int64_t>(std::max(procs, 1), std::max<int64_t>(n / 64, 1));
  if (workers <= 1) return {workRange{0, n}};
  // For example, n = 300 and procs = 8 give min(8, 4) = 4 workers, a step of 75 and four ranges
  // ending at 75, 150, 225 and 300.
  const int64_t step = (n + workers - 1) / workers;
  std::vector<workRange> ranges;
  for (int64_t lo = 0; lo < n; lo += step) ranges.push_back({lo, std::min(lo + step, n)});
  return ranges;
}

}  // namespace metric::detail
