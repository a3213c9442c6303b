/*
 * Tests two blocking primitives from budget.h with threads that must stay blocked until another
 * thread acts. Budget hands out shares of a fixed amount through Acquire and takes them back
 * through Release. HandOff passes a number from Send to Receive with no buffer in between. Each
 * test checks with flags, and with Budget::Waiting, that a blocked call ends only when room is
 * released, the value is taken or a std::stop_source is stopped.
 */
#include "bulk/budget.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace bulk::detail {
namespace {

using namespace std::chrono_literals;

TEST(BudgetTest, OversizedNeedIsCappedAndWaitsForAnEmptyBudget) {
  Budget b(100);
  auto small = b.Acquire({}, 30);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, 30);
  std::atomic<bool> granted{false};
  std::thread big([&] {
    auto g = b.Acquire({}, 500);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, 100);
    granted = true;
    b.Release(*g);
  });
  while (!b.Waiting()) std::this_thread::sleep_for(1ms);
  // The loop above runs until the big request is blocked, so this check and the release below show
  // that it waited and did not simply race.
  EXPECT_FALSE(granted);
  b.Release(*small);
  big.join();
  EXPECT_TRUE(granted);
  EXPECT_FALSE(b.Waiting());
  EXPECT_EQ(b.Used(), 0);
}

TEST(BudgetTest, WaitEndsOnCancellationButRoomIsGrantedAfterIt) {
  Budget b(100);
  std::stop_source stopped;
  stopped.request_stop();
  auto room = b.Acquire(stopped.get_token(), 60);
  ASSERT_TRUE(room);  // no wait needed: granted even after the signal
  // With 60 of 100 held, another 60 does not fit, and a token that is already stopped ends that
  // wait at once with a canceled error.
  auto wait = b.Acquire(stopped.get_token(), 60);
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().Message(), "context canceled");

  std::stop_source later;
  std::thread waiter([&] {
    auto g = b.Acquire(later.get_token(), 60);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(base::ErrorKind::kCanceled));
  });
  std::this_thread::sleep_for(20ms);
  later.request_stop();
  waiter.join();
  EXPECT_EQ(b.Used(), 60);
}

TEST(HandOffTest, SendWaitsForATakerAndCanBeWithdrawn) {
  HandOff q;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send({}, 7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);  // nothing is buffered
  EXPECT_EQ(q.Receive({}), 7u);
  sender.join();

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // No receiver is waiting, so Send blocks until the canceller stops the token, and then it
  // reports the value as not sent.
  EXPECT_FALSE(q.Send(stop.get_token(), 8));
  canceller.join();
  q.Close();
  EXPECT_EQ(q.Receive({}), std::nullopt);
}

TEST(HandOffTest, NothingIsTakenAfterCancellation) {
  HandOff q;
  std::stop_source workerStop;
  workerStop.request_stop();
  std::optional<size_t> got = 99;
  std::thread worker([&] { got = q.Receive(workerStop.get_token()); });
  std::stop_source senderStop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    senderStop.request_stop();
  });
  EXPECT_FALSE(q.Send(senderStop.get_token(), 1));  // withdrawn, never taken
  canceller.join();
  q.Close();
  worker.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace bulk::detail
