#include "metric/parallel.h"

#include <algorithm>
#include <thread>
#include <utility>

#ifdef __linux__
#include <sched.h>
#endif

namespace metric::detail {

int usableProcessors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

namespace {

// Ample for the metric's loops (their largest frame is a few dozen KiB).
constexpr size_t kWorkerStack = size_t{512} << 10;

void* runWorker(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

workerThread::workerThread(std::function<void()> f) : f_(std::make_unique<std::function<void()>>(std::move(f))) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kWorkerStack);
    if (rc == 0) rc = pthread_create(&id_, &attr, runWorker, f_.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "starting a worker thread");
  joinable_ = true;
}

workerThread::workerThread(workerThread&& other) noexcept
    : f_(std::move(other.f_)), id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

workerThread::~workerThread() {
  if (joinable_) pthread_join(id_, nullptr);
}

std::vector<workRange> splitWork(int64_t n, int procs) {
  const int64_t workers = std::min<int64_t>(std::max(procs, 1), std::max<int64_t>(n / 64, 1));
  if (workers <= 1) return {workRange{0, n}};
  const int64_t step = (n + workers - 1) / workers;
  std::vector<workRange> ranges;
  for (int64_t lo = 0; lo < n; lo += step) ranges.push_back({lo, std::min(lo + step, n)});
  return ranges;
}

}  // namespace metric::detail
