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
  int64_t free_;
};

}  // namespace server

#endif  // ZARN_SERVER_SEMAPHORE_H_
