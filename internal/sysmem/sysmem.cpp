#include "sysmem/sysmem.h"

#include <unistd.h>

#include <limits>

namespace sysmem {

int64_t PhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  // Saturate rather than wrap on an absurd answer.
  if (pages > std::numeric_limits<int64_t>::max() / page) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(pages) * static_cast<int64_t>(page);
}

}  // namespace sysmem
