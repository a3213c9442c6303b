#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ParallelTest, SplitWork) {
  struct testCase {
    int64_t n, grain, procs;
    std::vector<WorkRange> want;
  };
  const std::vector<testCase> cases = {
      // The metric's grain: at least 64 items per worker.
      {100, 64, 8, {{0, 100}}},
      {127, 64, 8, {{0, 127}}},
      {128, 64, 8, {{0, 64}, {64, 128}}},
      {1000, 64, 8, {{0, 125}, {125, 250}, {250, 375}, {375, 500}, {500, 625}, {625, 750}, {750, 875}, {875, 1000}}},
      {1000, 64, 1, {{0, 1000}}},
      {200, 64, 8, {{0, 67}, {67, 134}, {134, 200}}},
      // The adjustments' rows: at least 16 per worker.
      {15, 16, 8, {{0, 15}}},
      {40, 16, 8, {{0, 20}, {20, 40}}},
      {1080, 16, 8, {{0, 135}, {135, 270}, {270, 405}, {405, 540}, {540, 675}, {675, 810}, {810, 945}, {945, 1080}}},
      // Fewer ranges than workers when the last step would be empty.
      {9, 1, 4, {{0, 3}, {3, 6}, {6, 9}}},
      {0, 64, 8, {}},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(SplitWork(c.n, c.grain, c.procs), c.want) << c.n << " by " << c.grain << " on " << c.procs;
  }
}

TEST(ParallelTest, EveryIndexRunsOnce) {
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{100}, int64_t{1000}, int64_t{4099}}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    ParallelFor(n, 64, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) hits[static_cast<size_t>(i)]++;
    });
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << n << ": " << i;
  }
}

// As in a score: splits inside splits, each worker waiting only for its
// own, all on the workers' small stacks.
TEST(ParallelTest, NestedCallsFinishBeforeTheyReturn) {
  constexpr int64_t kOuter = 128, kInner = 1000;
  std::vector<std::atomic<int>> hits(static_cast<size_t>(kOuter * kInner));
  std::atomic<int> early{0};
  ParallelFor(kOuter, 64, [&](int64_t lo, int64_t hi) {
    for (int64_t o = lo; o < hi; ++o) {
      ParallelFor(kInner, 64, [&](int64_t ilo, int64_t ihi) {
        for (int64_t i = ilo; i < ihi; ++i) hits[static_cast<size_t>(o * kInner + i)]++;
      });
      for (int64_t i = 0; i < kInner; ++i) {
        if (hits[static_cast<size_t>(o * kInner + i)].load() != 1) early++;
      }
    }
  });
  EXPECT_EQ(early.load(), 0);
  for (const std::atomic<int>& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(ParallelTest, RunWorkersCallsEachIndexOnce) {
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{5}}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    RunWorkers(n, [&](int64_t k) { hits[static_cast<size_t>(k)]++; });
    for (const std::atomic<int>& h : hits) ASSERT_EQ(h.load(), 1) << n;
  }
}

// Calls from several threads at once, back to back and after pauses long
// enough for the workers to fall asleep: every call returns with all its
// tasks done, none lost between looking for work and sleeping.
TEST(ParallelTest, CallsFromManyThreadsWithPauses) {
  constexpr int kCallers = 4, kCalls = 300;
  std::atomic<int64_t> total{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        const int64_t n = 2 + (i + c) % 9;
        std::atomic<int64_t> done{0};
        RunWorkers(n, [&](int64_t) { done++; });
        if (done.load() != n) wrong++;
        total += n;
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  int64_t want = 0;
  for (int c = 0; c < kCallers; ++c)
    for (int i = 0; i < kCalls; ++i) want += 2 + (i + c) % 9;
  EXPECT_EQ(total.load(), want);
}

}  // namespace
}  // namespace base
