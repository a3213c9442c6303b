// The machine's physical memory, behind the batch's default memory budget.
#ifndef ZARN_SYSMEM_SYSMEM_H_
#define ZARN_SYSMEM_SYSMEM_H_

#include <cstdint>

namespace sysmem {

// Bytes of physical memory, or 0 when the system does not tell.
int64_t PhysicalMemory();

}  // namespace sysmem

#endif  // ZARN_SYSMEM_SYSMEM_H_
