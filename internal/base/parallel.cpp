#include "base/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace base {

namespace {

// One call's tasks 1 … n-1, claimed one at a time under the pool's lock.
struct batch {
  batch(const std::function<void(int64_t)>& f, int64_t count) : fn(f), n(count) {}
  const std::function<void(int64_t)>& fn;
  const int64_t n;
  int64_t next = 1;  // the next unclaimed task; under the pool's lock
  std::mutex mu;
  std::condition_variable cv;
  int64_t done = 0;  // finished tasks; under mu
};

// Worker threads shared by every call, started on first use and kept for
// the process: a score splits its work a few hundred times, and starting
// threads for each split cost more than the work of a small image. A call
// claims what no worker has taken and runs it itself, so calls may nest,
// never wait for a task nobody runs, and finish even without any worker.
class pool {
 public:
  static pool& get() {
    // Never destroyed: its threads wait for work until the process ends.
    // Sized for every processor online, not the affinity of the moment.
    static pool* p = new pool(std::max<int64_t>(
        {UsableProcessors(), static_cast<int64_t>(std::thread::hardware_concurrency()), 2}));
    return *p;
  }

  void run(batch& b) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&b);
    }
    // Wake only as many workers as there are tasks to hand out: a small
    // split must not stir every thread of the pool.
    if (b.n - 1 >= static_cast<int64_t>(threads_.size())) {
      cv_.notify_all();
    } else {
      for (int64_t i = 1; i < b.n; ++i) cv_.notify_one();
    }
    struct finish {
      pool& p;
      batch& b;
      // Also when fn(0) throws: the others still use b.
      ~finish() {
        while (p.claim(b)) {}
        std::unique_lock lock(b.mu);
        b.cv.wait(lock, [&] { return b.done == b.n - 1; });
      }
    } finisher{*this, b};
    b.fn(0);
  }

 private:
  explicit pool(int64_t threads) {
    for (int64_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the callers run what no worker takes
      }
    }
  }

  // Takes one task of b and runs it; false when none was left.
  bool claim(batch& b) {
    int64_t k;
    {
      std::lock_guard lock(mu_);
      if (b.next >= b.n) return false;
      k = b.next++;
      if (b.next >= b.n) drop(&b);
    }
    runTask(b, k);
    return true;
  }

  void work() {
    for (;;) {
      batch* b;
      int64_t k;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        b = queue_.front();
        k = b->next++;
        if (b->next >= b->n) queue_.pop_front();
      }
      runTask(*b, k);
    }
  }

  // b's memory ends with its call once the last task is counted.
  static void runTask(batch& b, int64_t k) {
    b.fn(k);
    std::lock_guard lock(b.mu);
    if (++b.done == b.n - 1) b.cv.notify_all();
  }

  void drop(batch* b) { queue_.erase(std::find(queue_.begin(), queue_.end(), b)); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<batch*> queue_;  // calls with unclaimed tasks
  std::vector<WorkerThread> threads_;
};

}  // namespace

void RunWorkers(int64_t n, const std::function<void(int64_t)>& fn) {
  if (n <= 1) {
    if (n == 1) fn(0);
    return;
  }
  batch b{fn, n};
  pool::get().run(b);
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
