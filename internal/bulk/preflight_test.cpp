/*
 * Tests CheckBatch on a hand-built scan with three jobs, two of which map to one output, one
 * output that already exists, and format counts of two JPEGs and one PNG. It checks that
 * collisions are reported only under kFail and that existing outputs count under either policy. It
 * also checks that JPEGs count as failing only in the one mode and format pairing where they fail.
 */
#include "bulk/preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bulk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Starts from the base settings, so only the format and mode under test differ.
settings::Settings with(const std::string& format, const std::string& mode) {
  settings::Settings s = settings::Base();
  s.Format = format;
  s.Mode = mode;
  return s;
}

// Two JPEG inputs and a PNG whose outputs collide, one output already there.
Scan colliding() {
  Scan sc;
  sc.Jobs = {{.Src = "/s/a.jpg", .Rel = "a.jpg", .Dst = "/d/a.webp", .ExtFmt = "jpeg", .Exists = true},
             {.Src = "/s/a.png", .Rel = "a.png", .Dst = "/d/a.webp", .ExtFmt = "png"},
             {.Src = "/s/b.jpg", .Rel = "b.jpg", .Dst = "/d/b.webp", .ExtFmt = "jpeg"}};
  sc.Collisions = {{"a.webp", {"a.jpg", "a.png"}}};
  sc.Formats = {{"jpeg", 2}, {"png", 1}};
  return sc;
}

TEST(CheckBatchTest, NothingToDo) {
  const Preflight p = CheckBatch(Scan{}, with("webp", "lossy"), CollisionPolicy::kFail);
  EXPECT_TRUE(p.NoJobs);
  EXPECT_THAT(p.Collisions, IsEmpty());
  EXPECT_EQ(p.Existing, 0);
  EXPECT_EQ(p.FailingJpegs, 0);
}

TEST(CheckBatchTest, CollisionsStopOnlyUnderFail) {
  const Preflight fail = CheckBatch(colliding(), with("webp", "lossy"), CollisionPolicy::kFail);
  EXPECT_FALSE(fail.NoJobs);
  EXPECT_THAT(fail.Collisions, ElementsAre("a.webp ← a.jpg, a.png"));
  EXPECT_EQ(fail.Existing, 1);
  const Preflight suffix = CheckBatch(colliding(), with("webp", "lossy"), CollisionPolicy::kSuffix);
  EXPECT_THAT(suffix.Collisions, IsEmpty());
  EXPECT_EQ(suffix.Existing, 1);
}

TEST(CheckBatchTest, JpegsFailOnlyALosslessRunThatKeepsFormats) {
  struct Case {
    std::string format;
    std::string mode;
    int64_t want;
  } cases[] = {
      {"keep", "lossless", 2},
      {"keep", "lossy", 0},
      {"webp", "lossless", 0},
      {"png", "lossless", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckBatch(colliding(), with(c.format, c.mode), CollisionPolicy::kSuffix).FailingJpegs, c.want)
        << c.format << " " << c.mode;
  }
  Scan pngOnly = colliding();
  // A JPEG count of zero must give no failures even though jobs still carry jpeg extensions, so
  // the check reads the counts and not the jobs.
  pngOnly.Formats = {{"jpeg", 0}, {"png", 3}};
  EXPECT_EQ(CheckBatch(pngOnly, with("keep", "lossless"), CollisionPolicy::kSuffix).FailingJpegs, 0);
}

}  // namespace
}  // namespace bulk
