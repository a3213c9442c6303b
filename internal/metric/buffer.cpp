/*
 * Allocates uninitialised float buffers. On Linux, requests of 4 MiB or more come from an
 * anonymous mmap with huge pages advised, and smaller ones from 64-byte-aligned heap memory. The
 * deleter chooses munmap or free from the byte count it stores. floatArena hands out slices of one
 * such buffer in order.
 */
#include "metric/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace metric::detail {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this a buffer comes from the ordinary heap.
constexpr size_t kHugeFrom = size_t{4} << 20;

}  // namespace

void bufferFree::operator()(float* p) const {
#ifdef __linux__
  if (bytes >= kHugeFrom) {
    munmap(p, bytes);
    return;
  }
#endif
  std::free(p);
}

floatBuffer newFloatBuffer(size_t n) {
  size_t bytes = n * sizeof(float);
#ifdef __linux__
  if (bytes >= kHugeFrom) {
    // Rounds up to whole 2 MiB pages, so 5 MiB becomes 6 MiB. The rounded size is what the deleter
    // passes to munmap.
    bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);
    return floatBuffer(static_cast<float*>(p), bufferFree{bytes});
  }
#endif
  // Cache-line aligned, as arena slices assume.
  void* p = std::aligned_alloc(64, std::max<size_t>((bytes + 63) / 64 * 64, 64));
  if (p == nullptr) throw std::bad_alloc();
  return floatBuffer(static_cast<float*>(p), bufferFree{bytes});
}

float* floatArena::take(size_t n) {
  const size_t slice = arenaSlice(n);
  // Throws instead of running past the block once the slices taken exceed the size given at
  // construction.
  if (used_ + slice > size_) throw std::bad_alloc();
  float* p = block_.get() + used_;
  used_ += slice;
  return p;
}

}  // namespace metric::detail
