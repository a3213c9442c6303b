// Large float buffers for image planes.
#ifndef ZARN_METRIC_BUFFER_H_
#define ZARN_METRIC_BUFFER_H_

#include <cstddef>
#include <memory>

namespace metric::detail {

struct bufferFree {
  size_t bytes = 0;
  void operator()(float* p) const;
};

// n floats, not initialised. Large buffers are backed by huge pages where
// the system offers them: a fresh plane then costs a few page faults
// instead of one per 4 KiB.
using floatBuffer = std::unique_ptr<float[], bufferFree>;
floatBuffer newFloatBuffer(size_t n);

// Floats a slice of n takes in an arena: slices start on 64-byte lines.
constexpr size_t arenaSlice(size_t n) { return (n + 15) / 16 * 16; }

// Slices of one buffer, handed out in order. All planes of a score come
// from one block, so small planes get huge pages too and the memory is
// mapped once per score rather than once per plane.
class floatArena {
 public:
  // floats: the sum of arenaSlice() of every slice to be taken.
  explicit floatArena(size_t floats) : block_(newFloatBuffer(floats)), size_(floats) {}
  // n floats, not initialised.
  float* take(size_t n);
  // Hands the whole block out again from its start.
  void reset() { used_ = 0; }

 private:
  floatBuffer block_;
  size_t size_ = 0;
  size_t used_ = 0;
};

}  // namespace metric::detail

#endif  // ZARN_METRIC_BUFFER_H_
