/*
 * Exercises a one-slot semaphore across threads: a cancelled waiter takes nothing, a counted
 * waiter gets the released slot, and HeldSlot gives back only what it took.
 */
#include "base/semaphore.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SemaphoreTest, AcquireWaitsAndCancels) {
  Semaphore sem(1);
  std::stop_source none;
  ASSERT_TRUE(sem.Acquire(none.get_token()));
  EXPECT_EQ(sem.Free(), 0);

  // A waiter that is cancelled takes no slot.
  std::stop_source cancel;
  Status got;
  std::thread waiter([&] { got = sem.Acquire(cancel.get_token()); });
  // Stop may fire before or during the wait; either way the wait ends with the cancellation, since
  // no slot is free.
  cancel.request_stop();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(sem.Free(), 0);

  // A waiter, counted while it waits, gets the slot once it is released.
  EXPECT_EQ(sem.Waiting(), 0);
  std::thread second([&] { got = sem.Acquire(none.get_token()); });
  // Polls with a 20-second deadline, so a waiter that never shows up fails the next check instead
  // of hanging the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sem.Waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(sem.Waiting(), 1);
  sem.Release();
  second.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(sem.Waiting(), 0);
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
      // Takes the only slot and fires stop, so the HeldSlot below finds none and keeps the
      // cancellation.
      ASSERT_TRUE(sem.Acquire(stop.get_token()));
      stop.request_stop();
    }
    {
      HeldSlot slot(sem, stop.get_token());
      EXPECT_EQ(slot.Ok(), !c.cancelled) << c.name;
      if (c.cancelled) {
        ASSERT_FALSE(slot.Taken()) << c.name;
        EXPECT_TRUE(slot.Taken().error().Is(ErrorKind::kCanceled)) << c.name;
        // Freeing that slot makes Free read 1 here and still 1 after the destructor, showing the
        // cancelled HeldSlot released nothing.
        sem.Release();
      }
      EXPECT_EQ(sem.Free(), c.freeWhileHeld) << c.name;
    }
    EXPECT_EQ(sem.Free(), 1) << c.name;
  }
}

}  // namespace
}  // namespace base
