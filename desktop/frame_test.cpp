/*
 * Tests the frames file: its path under the config folder, round trips that leave other names
 * alone, rejection of damaged entries, a save that cannot create its folder, and the monitor
 * overlap check.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include "testing.h"

namespace tavin {
namespace {

using tavin::testing::TempDir;

TEST(FrameTest, FileBelowTheConfigFolder) { EXPECT_EQ(framesFile("/c"), "/c/tavin/frames.ini"); }

TEST(FrameTest, SavedFrameComesBackAndOtherNamesStay) {
  TempDir dir;
  const std::string file = framesFile(dir.Root());
  // Before any save there is no frames file, so loading gives nothing.
  EXPECT_EQ(loadFrame(file, kMainFrameName), std::nullopt);
  ASSERT_TRUE(saveFrame(file, "other", {1, 2, 3, 4}));
  ASSERT_TRUE(saveFrame(file, kMainFrameName, {-20, 35, 1200, 700}));
  // A second save under the same name replaces the first values.
  ASSERT_TRUE(saveFrame(file, kMainFrameName, {10, 35, 1000, 650}));
  EXPECT_EQ(loadFrame(file, kMainFrameName), (Frame{10, 35, 1000, 650}));
  EXPECT_EQ(loadFrame(file, "other"), (Frame{1, 2, 3, 4}));
  EXPECT_EQ(loadFrame(file, "missing"), std::nullopt);
}

TEST(FrameTest, DamagedFramesAreNotUsed) {
  TempDir dir;
  const struct {
    const char* content;
    bool usable;
  } cases[] = {
      {"[zarn.main]\nx=1\ny=2\nwidth=300\nheight=200\n", true},
      {"[zarn.main]\nx=1\ny=2\nwidth=300\n", false},
      {"[zarn.main]\nx=1\ny=2\nwidth=0\nheight=200\n", false},
      {"[zarn.main]\nx=1\ny=2\nwidth=-5\nheight=200\n", false},
      {"[zarn.main]\nx=a\ny=2\nwidth=300\nheight=200\n", false},
      {"not a key file", false},
  };
  // The same file is rewritten for each case; only the first case has all four keys and a positive
  // size.
  for (const auto& c : cases) {
    const std::string file = dir.Write("frames.ini", c.content);
    EXPECT_EQ(loadFrame(file, kMainFrameName).has_value(), c.usable) << c.content;
  }
  // Saving over a damaged file starts it afresh.
  const std::string file = dir.Write("frames.ini", "not a key file");
  ASSERT_TRUE(saveFrame(file, kMainFrameName, {5, 6, 700, 800}));
  EXPECT_EQ(loadFrame(file, kMainFrameName), (Frame{5, 6, 700, 800}));
}

TEST(FrameTest, SaveFailsWhereNoFolderCanBeMade) {
  TempDir dir;
  // A regular file sits where the folder must go, so create_directories fails.
  dir.Write("blocker", "file");
  EXPECT_FALSE(saveFrame(dir.Path("blocker/tavin/frames.ini"), kMainFrameName, {0, 0, 10, 10}));
}

TEST(FrameTest, OnSomeMonitor) {
  const std::vector<Frame> monitors = {{0, 0, 1600, 1000}, {1600, 0, 1920, 1080}};
  EXPECT_TRUE(onSomeMonitor({80, 50, 1440, 900}, monitors));
  // This overlaps the second monitor: 3000 < 1600+1920 and 500 < 1080.
  EXPECT_TRUE(onSomeMonitor({3000, 500, 1440, 900}, monitors));
  EXPECT_TRUE(onSomeMonitor({-1400, -850, 1440, 900}, monitors));
  // Its right edge at 0 only touches the first monitor's left edge, which the strict comparison
  // rejects.
  EXPECT_FALSE(onSomeMonitor({-1440, 0, 1440, 900}, monitors));
  EXPECT_FALSE(onSomeMonitor({4000, 0, 1440, 900}, monitors));
  EXPECT_FALSE(onSomeMonitor({0, 1080, 1440, 900}, monitors));
  EXPECT_FALSE(onSomeMonitor({0, 0, 10, 10}, {}));
}

}  // namespace
}  // namespace tavin
