#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace base {

namespace {

// How long a worker or a waiting caller keeps looking before it sleeps. The
// splits of one computation follow each other within microseconds, and a
// sleeping thread takes far longer than that to wake (tens of microseconds,
// more in a virtual machine).
constexpr auto kSpin = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls ready() until it holds or kSpin has passed; true when it held.
template <typename Ready>
bool spinUntil(const Ready& ready) {
  const auto end = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= end) return ready();
  }
}

// A lock for the queue's few instructions: waiting threads must not sleep
// in the kernel for so short a wait.
class spinLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int i = 0; held_.load(std::memory_order_relaxed); ++i) {
        if (i < 1024) {
          cpuRelax();
        } else {
          std::this_thread::yield();  // the holder may have been preempted
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// One call's tasks 1 … n-1. Shared by the workers that run its tasks, so
// that none touches it after its call has returned.
struct batch {
  batch(const std::function<void(int64_t)>& f, int64_t count) : fn(f), n(count) {}
  const std::function<void(int64_t)>& fn;  // the caller's; called only until all tasks are done
  const int64_t n;
  int64_t next = 1;  // the next unclaimed task; under the pool's lock
  std::atomic<int64_t> done{0};
  std::mutex mu;  // for a caller that sleeps until done
  std::condition_variable cv;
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

  void run(const std::shared_ptr<batch>& b) {
    {
      std::lock_guard lock(lock_);
      queue_.push_back(b);
      unclaimed_.fetch_add(b->n - 1);
    }
    epoch_.fetch_add(1);
    // Workers still looking for work find it themselves; wake only as many
    // sleepers as there are tasks left for them.
    const int64_t wake = std::min(sleeping_.load(), b->n - 1);
    if (wake >= static_cast<int64_t>(threads_.size())) {
      epoch_.notify_all();
    } else {
      for (int64_t i = 0; i < wake; ++i) epoch_.notify_one();
    }
    struct finish {
      pool& p;
      batch& b;
      // Also when fn(0) throws: the workers still call fn.
      ~finish() {
        while (p.claim(b)) {}
        const auto allDone = [&] { return b.done.load(std::memory_order_acquire) == b.n - 1; };
        if (spinUntil(allDone)) return;
        std::unique_lock lock(b.mu);
        b.cv.wait(lock, allDone);
      }
    } finisher{*this, *b};
    b->fn(0);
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

  // Takes the next task of the queued call at it; under lock_. The call
  // leaves the queue with its last task.
  int64_t take(std::deque<std::shared_ptr<batch>>::iterator it) {
    const int64_t k = (*it)->next++;
    if ((*it)->next >= (*it)->n) queue_.erase(it);
    unclaimed_.fetch_sub(1);
    return k;
  }

  // Takes one task of b and runs it; false when none was left.
  bool claim(batch& b) {
    int64_t k;
    {
      std::lock_guard lock(lock_);
      if (b.next >= b.n) return false;
      k = take(std::find_if(queue_.begin(), queue_.end(), [&](const auto& q) { return q.get() == &b; }));
    }
    runTask(b, k);
    return true;
  }

  void work() {
    for (;;) {
      if (!spinUntil([&] { return unclaimed_.load(std::memory_order_relaxed) > 0; })) {
        sleeping_.fetch_add(1);
        const int seen = epoch_.load();
        if (unclaimed_.load() == 0) epoch_.wait(seen);
        sleeping_.fetch_sub(1);
        continue;
      }
      std::shared_ptr<batch> b;
      int64_t k = 0;
      {
        std::lock_guard lock(lock_);
        if (queue_.empty()) continue;
        b = queue_.front();
        k = take(queue_.begin());
      }
      runTask(*b, k);
    }
  }

  static void runTask(batch& b, int64_t k) {
    b.fn(k);
    if (b.done.fetch_add(1, std::memory_order_acq_rel) + 1 == b.n - 1) {
      // The caller may be asleep; taking mu orders this after its check.
      std::lock_guard lock(b.mu);
      b.cv.notify_all();
    }
  }

  spinLock lock_;
  std::deque<std::shared_ptr<batch>> queue_;  // calls with unclaimed tasks; under lock_
  std::atomic<int64_t> unclaimed_{0};         // tasks queued and not taken
  std::atomic<int> epoch_{0};                 // bumped when tasks are queued; sleeping workers wait on it
  std::atomic<int64_t> sleeping_{0};
  std::vector<WorkerThread> threads_;
};

}  // namespace

void RunWorkers(int64_t n, const std::function<void(int64_t)>& fn) {
  if (n <= 1) {
    if (n == 1) fn(0);
    return;
  }
  pool::get().run(std::make_shared<batch>(fn, n));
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
