#include "server/semaphore.h"

#include <thread>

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

TEST(SemaphoreTest, AcquireWaitsAndCancels) {
  Semaphore sem(1);
  std::stop_source none;
  ASSERT_TRUE(sem.Acquire(none.get_token()));
  EXPECT_EQ(sem.Free(), 0);

  // A waiter that is cancelled takes no slot.
  std::stop_source cancel;
  base::Status got;
  std::thread waiter([&] { got = sem.Acquire(cancel.get_token()); });
  cancel.request_stop();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(sem.Free(), 0);

  // A waiter gets the slot once it is released.
  std::thread second([&] { got = sem.Acquire(none.get_token()); });
  sem.Release();
  second.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(sem.Free(), 0);
  sem.Release();
  EXPECT_EQ(sem.Free(), 1);
}

TEST(SemaphoreTest, HeldSlotGivesBackWhatItTook) {
  struct Case {
    const char* name;
    bool cancelled;
    int64_t freeWhileHeld;
  } cases[] = {{"taken", false, 0}, {"cancelled", true, 1}};
  for (const auto& c : cases) {
    Semaphore sem(1);
    std::stop_source stop;
    if (c.cancelled) {
      ASSERT_TRUE(sem.Acquire(stop.get_token()));
      stop.request_stop();
    }
    {
      heldSlot slot(sem, stop.get_token());
      EXPECT_EQ(slot.ok(), !c.cancelled) << c.name;
      if (c.cancelled) {
        ASSERT_FALSE(slot.status()) << c.name;
        EXPECT_TRUE(slot.status().error().Is(base::ErrorKind::kCanceled)) << c.name;
        sem.Release();
      }
      EXPECT_EQ(sem.Free(), c.freeWhileHeld) << c.name;
    }
    EXPECT_EQ(sem.Free(), 1) << c.name;
  }
}

}  // namespace
}  // namespace server
