#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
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

// The number of memory regions the process has mapped.
int64_t mappedRegions() {
  std::ifstream maps("/proc/self/maps");
  int64_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

TEST(Threads, SpawnedThreadsRunAndLeaveNoStackBehind) {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    int ran = 0;
  };
  auto st = std::make_shared<shared>();
  auto spawnAndWait = [&](int n) {
    for (int i = 0; i < n; ++i) {
      SpawnThread([st] {
        std::lock_guard lock(st->mu);
        ++st->ran;
        st->cv.notify_all();
      });
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->ran == i + 1; });
    }
  };
  spawnAndWait(1);  // the C library keeps a freed stack for the next thread
  st->ran = 0;
  const int64_t before = mappedRegions();
  // One after another: a stack that nobody joins would stay mapped, one
  // region or more for each thread.
  constexpr int kThreads = 40;
  spawnAndWait(kThreads);
  EXPECT_EQ(st->ran, kThreads);
  EXPECT_LT(mappedRegions() - before, kThreads / 2);
}

}  // namespace
}  // namespace base
