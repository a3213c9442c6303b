/*
 * Checks that Background runs posted work in posting order and has finished it when Drain returns,
 * and that its destructor runs everything still queued before joining.
 */
#include "server/background.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(BackgroundTest, RunsInOrderAndDrains) {
  std::vector<int> seen;  // touched by the background thread only until Drain
  Background bg;
  for (int i = 0; i < 50; ++i) bg.Post([&seen, i] { seen.push_back(i); });
  bg.Drain();
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(BackgroundTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    Background bg;
    for (int i = 0; i < 20; ++i) bg.Post([&] { ++ran; });
  }
  // All 20 ran, although the Background was destroyed without a Drain.
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace server
