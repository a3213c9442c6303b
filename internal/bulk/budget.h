// The run's memory budget and its unbuffered job hand-over.
#ifndef ZARN_BULK_BUDGET_H_
#define ZARN_BULK_BUDGET_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace bulk::detail {

// Admits files by their estimated memory need. No queue and no fairness:
// every waiter re-checks its own need when a share comes back.
class Budget {
 public:
  explicit Budget(int64_t total) : total_(total) {}

  // Waits until n bytes fit (n capped at the total, so an oversized file
  // runs once it is alone) and returns the amount granted. The wait, and
  // only the wait, ends with the cancellation error when stop fires.
  base::Result<int64_t> Acquire(const std::stop_token& stop, int64_t n);
  // Gives a share back. When a file waits for room, the memory the heaps
  // kept goes back to the system first, so the file finds it free.
  void Release(int64_t granted);

  int64_t Used();
  // Whether an Acquire is waiting for room.
  bool Waiting();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  const int64_t total_;
  int64_t used_ = 0;
  int64_t waiting_ = 0;
};

// A hand-over of job indices that holds nothing: Send returns once a worker
// has taken the index.
class HandOff {
 public:
  // False when stop fired before a worker took the index; it was not handed over.
  bool Send(const std::stop_token& stop, size_t index);
  // The next index, or none once the hand-over is closed. After stop fired
  // no index is taken any more: the sender withdraws it.
  std::optional<size_t> Receive(const std::stop_token& stop);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<size_t> offered_;
  bool taken_ = false;
  bool closed_ = false;
};

// The default budget for a machine with the given physical memory.
int64_t BudgetFor(int64_t physical);

}  // namespace bulk::detail

#endif  // ZARN_BULK_BUDGET_H_
