#include "sysmem/sysmem.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(SysmemTest, PhysicalMemoryMatchesPagesTimesPageSize) {
  int64_t want = static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
  EXPECT_EQ(sysmem::PhysicalMemory(), want);
  EXPECT_GT(sysmem::PhysicalMemory(), 0);
}

TEST(SysmemTest, UsableProcessorsFollowsAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(sysmem::UsableProcessors(), CPU_COUNT(&set));
  EXPECT_GE(sysmem::UsableProcessors(), 1);
}

}  // namespace
