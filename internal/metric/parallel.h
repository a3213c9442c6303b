// Splitting a range of work over short-lived worker threads.
#ifndef ZARN_METRIC_PARALLEL_H_
#define ZARN_METRIC_PARALLEL_H_

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace metric::detail {

// Processors this process may run on: its CPU affinity count where the
// system has one, else the hardware's thread count; at least 1. Read on
// every call, so a changed affinity takes effect at the next split.
int usableProcessors();

struct workRange {
  int64_t lo = 0;
  int64_t hi = 0;
  bool operator==(const workRange&) const = default;
};

// The ranges parallelFor hands out for n items with procs processors:
// min(procs, max(n / 64, 1)) workers over contiguous ranges of
// ceil(n / workers); a single range [0, n) when that is one worker.
std::vector<workRange> splitWork(int64_t n, int procs);

// A thread that runs f and is joined when destroyed. Its stack is small,
// so the C library keeps it for the next thread: a score starts hundreds of
// short-lived threads, and fresh 8 MiB stacks cost page faults and TLB
// flushes each time. Throws std::system_error when no thread can be had.
class workerThread {
 public:
  explicit workerThread(std::function<void()> f);
  workerThread(workerThread&& other) noexcept;
  workerThread& operator=(workerThread&&) = delete;
  workerThread(const workerThread&) = delete;
  workerThread& operator=(const workerThread&) = delete;
  ~workerThread();

 private:
  std::unique_ptr<std::function<void()>> f_;
  pthread_t id_{};
  bool joinable_ = false;
};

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
  std::vector<workerThread> threads;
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
