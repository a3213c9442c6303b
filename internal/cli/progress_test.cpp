/*
 * Tests the bar's formatting and redraw timing with a clock the test moves by hand, capturing
 * output in a string stream.
 */
#include "cli/progress.h"

#include <sstream>

#include <gtest/gtest.h>

namespace cli {
namespace {

using namespace std::chrono_literals;

// The returned clock captures this, so the FakeClock must outlive any bar that uses it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  ProgressBar::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(ProgressBarTest, RenderShowsCountTimesAndBar) {
  EXPECT_EQ(ProgressBar::Render("Compressing", 4, 10, 2s),
            "Compressing  40% |████████████                  | (4/10) [2s:3s]");
  EXPECT_EQ(ProgressBar::Render("Compressing", 0, 3, 0s),
            "Compressing   0% |                              | (0/3) [0s:0s]");
  EXPECT_EQ(ProgressBar::Render("Compressing", 3, 3, 75s),
            "Compressing 100% |██████████████████████████████| (3/3) [1m15s:0s]");
  EXPECT_EQ(ProgressBar::Render("Compressing", 0, 0, 0s),
            "Compressing   0% |                              | (0/0) [0s:0s]");
}

TEST(ProgressBarTest, FormatSeconds) {
  EXPECT_EQ(FormatSeconds(0ms), "0s");
  EXPECT_EQ(FormatSeconds(499ms), "0s");
  EXPECT_EQ(FormatSeconds(500ms), "1s");
  EXPECT_EQ(FormatSeconds(59s), "59s");
  EXPECT_EQ(FormatSeconds(65s), "1m5s");
  EXPECT_EQ(FormatSeconds(3603s), "1h0m3s");
}

TEST(ProgressBarTest, RedrawsAtMostEvery100msAndClearsWhenDone) {
  FakeClock clock;
  std::ostringstream out;
  ProgressBar bar(&out, 10, "Compressing", clock.Fn());
  EXPECT_EQ(out.str(), "");
  bar.Add();  // first step draws at once
  std::string first = out.str();
  EXPECT_EQ(first, "\r" + ProgressBar::Render("Compressing", 1, 10, 0s));
  clock.now += 50ms;
  bar.Add();
  // At 99 ms after the last draw the redraw is still throttled.
  clock.now += 49ms;
  bar.Add();
  EXPECT_EQ(out.str(), first);  // throttled
  // At exactly 100 ms the gap is no longer below kThrottle, so this Add redraws.
  clock.now += 1ms;
  bar.Add();
  EXPECT_EQ(out.str(), first + "\r" + ProgressBar::Render("Compressing", 4, 10, 100ms));
  out.str("");
  bar.Finish();
  // Both drawn lines are 64 columns: the 11-letter description, 5 for the percentage, the 30-cell
  // bar between pipes, "(1/10)" and "[0s:0s]" with their spaces.
  size_t width = 64;  // columns of the widest line drawn
  EXPECT_EQ(out.str(), "\r" + std::string(width, ' ') + "\r");
  out.str("");
  // After Finish, Add only counts and draws nothing.
  bar.Add();
  bar.Finish();
  EXPECT_EQ(out.str(), "");
}

TEST(ProgressBarTest, NothingDrawnNothingCleared) {
  std::ostringstream out;
  { ProgressBar bar(&out, 0, "Compressing"); }
  EXPECT_EQ(out.str(), "");
  ProgressBar discarded(nullptr, 5, "Compressing");
  discarded.Add(5);
  discarded.Finish();
}

}  // namespace
}  // namespace cli
