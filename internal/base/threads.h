// Threads: how many processors the process may use, a short-lived worker
// thread for splitting one call's work, and a thread for work that outlives
// its starter's scope.
#ifndef ZARN_BASE_THREADS_H_
#define ZARN_BASE_THREADS_H_

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace base {

// Processors this process may run on: its CPU affinity count where the
// system has one, else the online processor count; at least 1. Read on
// every call, so a changed affinity counts from the next call on.
int64_t UsableProcessors();

// A thread that runs f and is joined when destroyed. Its stack is small, so
// the C library keeps it for the next thread: the metric and the
// adjustments start many short-lived threads, and fresh 8 MiB stacks cost
// page faults and TLB flushes each time. Throws std::system_error when no
// thread can be had.
class WorkerThread {
 public:
  explicit WorkerThread(std::function<void()> f);
  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&&) = delete;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread();

 private:
  std::unique_ptr<std::function<void()>> f_;
  pthread_t id_{};
  bool joinable_ = false;
};

// Runs f on a thread of its own, with the usual stack, and returns at once.
// The thread is detached, so its stack goes as soon as f returns (a
// joinable thread that ends keeps it mapped until someone joins it).
// Nothing waits for f, so whoever needs it done learns that from f itself,
// and f must own or share what it still uses at its end. Throws
// std::system_error when no thread can be had.
void SpawnThread(std::function<void()> f);

}  // namespace base

#endif  // ZARN_BASE_THREADS_H_
