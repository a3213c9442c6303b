// The C library's heaps under a run of large jobs.
#ifndef ZARN_BASE_MEMORY_H_
#define ZARN_BASE_MEMORY_H_

namespace base {

// Lets all threads share two heaps. By default every thread that allocates
// at the same time as another gets a heap of its own, and each keeps tens
// of MB of freed image buffers at its top, beyond the reach of
// ReturnFreedMemory: a batch whose files land on ever other threads grows
// file after file beyond its memory budget. Buffers up to 32 MB come from
// the heaps, which keep up to 64 MB free at their top for the next image.
// Call once, early.
void ShareHeaps();

// Gives memory that was freed but is still held by the C library's heaps
// back to the system.
void ReturnFreedMemory();

}  // namespace base

#endif  // ZARN_BASE_MEMORY_H_
