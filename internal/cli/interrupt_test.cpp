#include "cli/interrupt.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace cli {
namespace {

std::atomic<int> gSeen{0};
void countSignal(int) { gSeen.fetch_add(1); }

// Waits for the watcher thread to turn a signal into the stop request.
bool stopsSoon(const std::stop_token& t) {
  for (int i = 0; i < 500 && !t.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return t.stop_requested();
}

class InterruptGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen = 0;
    old_ = std::signal(SIGUSR1, countSignal);
  }
  void TearDown() override { std::signal(SIGUSR1, old_); }

 private:
  void (*old_)(int) = nullptr;
};

TEST_F(InterruptGuardTest, SignalStopsAndTheEarlierHandlerComesBack) {
  {
    InterruptGuard guard{SIGUSR1};
    std::raise(SIGUSR1);
    std::raise(SIGUSR1);
    EXPECT_TRUE(stopsSoon(guard.Token()));
    EXPECT_EQ(gSeen, 0);
  }
  std::raise(SIGUSR1);
  EXPECT_EQ(gSeen, 1);
}

TEST_F(InterruptGuardTest, FinishStopsAndHandsTheSignalBackAtOnce) {
  InterruptGuard guard({SIGUSR1}, InterruptGuard::kKeepCaught);
  guard.Finish();
  EXPECT_TRUE(guard.Token().stop_requested());
  std::raise(SIGUSR1);
  EXPECT_EQ(gSeen, 1);
}

TEST_F(InterruptGuardTest, KeptSignalsAreIgnoredAfterTheGuard) {
  {
    InterruptGuard guard({SIGUSR1}, InterruptGuard::kKeepCaught);
  }
  std::raise(SIGUSR1);
  EXPECT_EQ(gSeen, 0);
}

}  // namespace
}  // namespace cli
