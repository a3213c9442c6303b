/*
 * Checks that SemaphoreSlots halves the processor count, rounding down, with a floor of one slot
 * (1 and 3 give 1).
 */
#include <gtest/gtest.h>

#include "server/server.h"

namespace server {
namespace {

TEST(SemaphoreTest, SlotsForProcessors) {
  struct Case {
    int64_t processors, slots;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {8, 4}, {9, 4}, {16, 8}};
  for (const auto& c : cases) EXPECT_EQ(SemaphoreSlots(c.processors), c.slots) << c.processors;
}

}  // namespace
}  // namespace server
