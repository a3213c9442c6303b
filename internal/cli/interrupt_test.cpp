#include "cli/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "cli/interrupt_testing.h"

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

// A handler on another thread that has read the pipe's descriptor and not
// yet written keeps the pipe open: closed under it, the number could go to
// another descriptor, and the byte with it.
TEST_F(InterruptGuardTest, TheGuardWaitsForAHandlerHalfwayThroughItsWrite) {
  static std::atomic<bool> inside{false}, release{false};
  inside = false;
  release = false;
  testing::gHandlerHasWakeFd = [] {
    inside = true;
    while (!release) std::this_thread::yield();
  };
  auto guard = std::make_unique<InterruptGuard>(std::initializer_list<int>{SIGUSR1}, InterruptGuard::kKeepCaught);
  std::thread signalled([] { std::raise(SIGUSR1); });
  while (!inside) std::this_thread::yield();
  auto gone = std::async(std::launch::async, [&] { guard.reset(); });
  const bool goneWhileInside = gone.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  // Whatever takes the numbers of a closed pipe meanwhile hears nothing.
  int taken[2];
  ASSERT_EQ(pipe2(taken, O_CLOEXEC | O_NONBLOCK), 0);
  release = true;
  signalled.join();
  gone.wait();
  testing::gHandlerHasWakeFd = nullptr;
  char c = 0;
  EXPECT_EQ(read(taken[0], &c, 1), -1) << "a byte reached a descriptor the guard had closed";
  EXPECT_FALSE(goneWhileInside);
  close(taken[0]);
  close(taken[1]);
}

}  // namespace
}  // namespace cli
