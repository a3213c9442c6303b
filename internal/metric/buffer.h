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

}  // namespace metric::detail

#endif  // ZARN_METRIC_BUFFER_H_
