#include "base/memory.h"

#include <cstddef>  // defines __GLIBC__ on the GNU C library

// Under AddressSanitizer the heap is the sanitizer's, not glibc's: there is
// nothing of glibc's to tune or trim, and trimming its idle arenas while the
// sanitizer's threads use them crashed now and then.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define ZARN_GLIBC_HEAP 1
#include <malloc.h>
#endif

namespace base {

void ShareHeaps() {
#if defined(ZARN_GLIBC_HEAP)
  mallopt(M_ARENA_MAX, 2);
  // Image buffers come from the heaps and stay there for the next image:
  // a fresh mapping for every buffer, and a heap top given back after every
  // free, cost page faults that took a quarter of a batch's CPU.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void ReturnFreedMemory() {
#if defined(ZARN_GLIBC_HEAP)
  malloc_trim(0);
#endif
}

}  // namespace base
