#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <vector>

#include "base/threads.h"

namespace base {
namespace {

TEST(Threads, UsableProcessorsFollowsAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(UsableProcessors(), CPU_COUNT(&set));
}

TEST(Threads, WorkersRunAndJoinWhenDestroyed) {
  std::atomic<int> ran{0};
  {
    std::vector<WorkerThread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 16);
}

}  // namespace
}  // namespace base
