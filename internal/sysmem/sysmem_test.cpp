/*
 * Checks PhysicalMemory against sysconf's page count times page size, and that it is positive.
 */
#include "sysmem/sysmem.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(SysmemTest, PhysicalMemoryMatchesPagesTimesPageSize) {
  int64_t want = static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
  EXPECT_EQ(sysmem::PhysicalMemory(), want);
  EXPECT_GT(sysmem::PhysicalMemory(), 0);
}

}  // namespace
