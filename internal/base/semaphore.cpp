/*
 * Every member takes mu_, so the two counts are read and changed consistently; Acquire waits on
 * cv_ until free_ is positive and Release wakes one such waiter.
 */
#include "base/semaphore.h"

namespace base {

Status Semaphore::Acquire(const std::stop_token& stop) {
  std::unique_lock lk(mu_);
  ++waiting_;
  // False only when stop fired while no slot was free.
  const bool got = cv_.wait(lk, stop, [&] { return free_ > 0; });
  --waiting_;
  if (!got) return std::unexpected(Canceled());
  --free_;
  return {};
}

void Semaphore::Release() {
  {
    std::lock_guard lk(mu_);
    ++free_;
  }
  cv_.notify_one();
}

int64_t Semaphore::Free() const {
  std::lock_guard lk(mu_);
  return free_;
}

int64_t Semaphore::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace base
