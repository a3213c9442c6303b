#include "bulk/budget.h"

#include <algorithm>

#include "base/memory.h"
#include "bulk/run.h"
#include "sysmem/sysmem.h"

namespace bulk::detail {

base::Result<int64_t> Budget::Acquire(const std::stop_token& stop, int64_t n) {
  n = std::clamp<int64_t>(n, 0, total_);
  std::unique_lock lock(mu_);
  // The stop-aware wait wakes on cancellation and checks room before it.
  ++waiting_;
  const bool fits = cv_.wait(lock, stop, [&] { return used_ + n <= total_; });
  --waiting_;
  if (!fits) return std::unexpected(base::Canceled());
  used_ += n;
  return n;
}

void Budget::Release(int64_t granted) {
  {
    std::lock_guard lock(mu_);
    // Under the lock, so no file starts waiting between the check and the
    // release and gets admitted without the memory given back first.
    if (waiting_ > 0) base::ReturnFreedMemory();
    used_ -= granted;
  }
  cv_.notify_all();
}

int64_t Budget::Used() {
  std::lock_guard lock(mu_);
  return used_;
}

bool Budget::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_ > 0;
}

bool HandOff::Send(const std::stop_token& stop, size_t index) {
  std::unique_lock lock(mu_);
  offered_ = index;
  taken_ = false;
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return taken_; });
  if (!taken_) {
    offered_.reset();  // withdrawn: nobody started it
    return false;
  }
  return true;
}

std::optional<size_t> HandOff::Receive(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return (offered_ && !taken_ && !stop.stop_requested()) || closed_; });
  if (!offered_ || taken_ || stop.stop_requested()) return std::nullopt;
  size_t index = *offered_;
  offered_.reset();
  taken_ = true;
  cv_.notify_all();
  return index;
}

void HandOff::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

int64_t BudgetFor(int64_t physical) {
  constexpr int64_t kMin = int64_t{1} << 30;
  return std::max(physical / 4, kMin);
}

}  // namespace bulk::detail

namespace bulk {

int64_t DefaultMaxMemory() { return detail::BudgetFor(sysmem::PhysicalMemory()); }

}  // namespace bulk
