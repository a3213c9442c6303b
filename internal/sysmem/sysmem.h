// What the machine offers the process: physical memory and usable processors.
#ifndef ZARN_SYSMEM_SYSMEM_H_
#define ZARN_SYSMEM_SYSMEM_H_

#include <cstdint>

namespace sysmem {

// Bytes of physical memory, or 0 when the system does not tell.
int64_t PhysicalMemory();

// Logical processors the process may run on (its CPU affinity), at least 1.
int64_t UsableProcessors();

}  // namespace sysmem

#endif  // ZARN_SYSMEM_SYSMEM_H_
