#include "base/parallel.h"

#include <algorithm>
#include <system_error>

namespace base {

void RunWorkers(int64_t n, const std::function<void(int64_t)>& fn) {
  if (n <= 1) {
    if (n == 1) fn(0);
    return;
  }
  std::vector<WorkerThread> threads;
  threads.reserve(static_cast<size_t>(n - 1));
  int64_t k = 1;
  try {
    for (; k < n; ++k) threads.emplace_back([&fn, k] { fn(k); });
  } catch (const std::system_error&) {
    // No thread to be had: the calling thread does the rest itself.
    for (; k < n; ++k) fn(k);
  }
  fn(0);
  // The threads join as they go out of scope.
}

std::vector<WorkRange> SplitWork(int64_t n, int64_t minGrain, int64_t procs) {
  if (n <= 0) return {};
  const int64_t workers = std::min(std::max<int64_t>(procs, 1), std::max<int64_t>(n / std::max<int64_t>(minGrain, 1), 1));
  const int64_t step = (n + workers - 1) / workers;
  std::vector<WorkRange> ranges;
  for (int64_t lo = 0; lo < n; lo += step) ranges.push_back({lo, std::min(lo + step, n)});
  return ranges;
}

}  // namespace base
