// A counting semaphore whose wait ends when the caller's stop token fires.
#ifndef ZARN_SERVER_SEMAPHORE_H_
#define ZARN_SERVER_SEMAPHORE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/error.h"

namespace server {

class Semaphore {
 public:
  explicit Semaphore(int64_t slots) : free_(slots) {}

  // Takes a slot, waiting while none is free; when stop fires first,
  // returns the cancellation error and takes none.
  base::Status Acquire(const std::stop_token& stop);
  void Release();
  int64_t Free() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t free_;  // guarded by mu_
};

// One slot of a Semaphore, taken in the constructor and given back by the
// destructor. When stop fires before a slot is free, ok() is false, status()
// holds the cancellation and nothing is given back.
class heldSlot {
 public:
  heldSlot(Semaphore& sem, const std::stop_token& stop) : sem_(sem), taken_(sem.Acquire(stop)) {}
  ~heldSlot() {
    if (taken_) sem_.Release();
  }
  heldSlot(const heldSlot&) = delete;
  heldSlot& operator=(const heldSlot&) = delete;

  bool ok() const { return taken_.has_value(); }
  const base::Status& status() const { return taken_; }

 private:
  Semaphore& sem_;
  const base::Status taken_;
};

}  // namespace server

#endif  // ZARN_SERVER_SEMAPHORE_H_
