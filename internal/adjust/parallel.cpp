#include "adjust/parallel.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/threads.h"

namespace adjust::detail {

void runWorkers(int64_t n, const std::function<void(int64_t)>& fn) {
  if (n <= 1) {
    if (n == 1) fn(0);
    return;
  }
  std::vector<base::WorkerThread> threads;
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

void parallelRows(int64_t h, const std::function<void(int64_t, int64_t)>& rows) {
  if (h <= 0) return;
  const int64_t workers = std::min(base::UsableProcessors(), std::max<int64_t>(1, h / 16));
  const int64_t chunk = (h + workers - 1) / workers;
  const int64_t ranges = (h + chunk - 1) / chunk;
  runWorkers(ranges, [&](int64_t k) {
    const int64_t y0 = k * chunk;
    rows(y0, std::min(y0 + chunk, h));
  });
}

}  // namespace adjust::detail
