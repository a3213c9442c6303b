// A counting semaphore whose wait ends when the caller's stop token fires.
#ifndef ZARN_BASE_SEMAPHORE_H_
#define ZARN_BASE_SEMAPHORE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/error.h"

namespace base {

class Semaphore {
 public:
  explicit Semaphore(int64_t slots) : free_(slots) {}

  // Takes a slot, waiting while none is free; when stop fires first,
  // returns the cancellation error and takes none.
  Status Acquire(const std::stop_token& stop);
  void Release();
  int64_t Free() const;
  // Callers of Acquire waiting for a slot now.
  int64_t Waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t free_;         // guarded by mu_
  int64_t waiting_ = 0;  // guarded by mu_
};

// One slot of a Semaphore, taken in the constructor and given back by the
// destructor. When stop fires before a slot is free, Ok() is false, Taken()
// holds the cancellation and nothing is given back.
class HeldSlot {
 public:
  HeldSlot(Semaphore& sem, const std::stop_token& stop) : sem_(sem), taken_(sem.Acquire(stop)) {}
  ~HeldSlot() {
    if (taken_) sem_.Release();
  }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;

  bool Ok() const { return taken_.has_value(); }
  const Status& Taken() const { return taken_; }

 private:
  Semaphore& sem_;
  const Status taken_;
};

}  // namespace base

#endif  // ZARN_BASE_SEMAPHORE_H_
