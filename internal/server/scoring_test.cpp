/*
 * Checks that scoreReferences gives scores bit-identical to pipeline::Score while it keeps, evicts
 * and budgets references. The fixture builds three patterns, 48, 49 and 50 wide by 32 high, with
 * JPEG-quality-40 copies as the distorted images. It counts reference builds through the hook and
 * uses the addresses of owners as three distinct owner keys.
 */
#include "server/scoring.h"

#include <bit>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/testing.h"
#include "vips/testimages.h"

namespace server {
namespace {

using pipeline::test::Must;
using pipeline::test::PipelineTest;

class ScoringTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    for (int i = 0; i < 3; ++i) {
      refs.push_back(vips::test::Pattern(48 + i, 32, 3, vips::FormatUChar, vips::InterpSRGB));
      dists.push_back(Must(vips::Load(Must(refs.back().SaveJPEG(40, vips::SubsampleOn, false, false, vips::KeepNone)))));
    }
  }
  void TearDown() override {
    refs.clear();
    dists.clear();
    PipelineTest::TearDown();
  }

  // Scores image i as the entry `owner` and checks the score against the
  // pipeline's.
  void scoreAs(scoreReferences& kept, const void* owner, size_t i) {
    auto got = kept.score(owner, refs[i], dists[i], {});
    ASSERT_TRUE(got) << got.error().Message();
    // Bit patterns are compared, so even a difference in the last bit from the pipeline's own
    // score fails.
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(Must(pipeline::Score(refs[i], dists[i]))));
  }

  std::vector<vips::Image> refs, dists;
  int made = 0;
  TestHooks hooks{[this](std::string_view what) {
    if (what == "reference") ++made;
  }};
  const int owners[3] = {};
};

TEST_F(ScoringTest, KeepsTheMostRecentlyUsedWithinTheBudget) {
  const int64_t each = pipeline::ScoreReference::HeldBytes(50, 32, false);
  // The budget is twice the widest image's reference: two entries fit together, and a third forces
  // an eviction.
  scoreReferences kept(2 * each, &hooks);
  scoreAs(kept, &owners[0], 0);
  scoreAs(kept, &owners[1], 1);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(kept.count(), 2u);
  scoreAs(kept, &owners[0], 0);
  EXPECT_EQ(made, 2) << "kept for the next score";
  // Owner 1 was used before owner 0's rescore, so it is the one evicted here.
  scoreAs(kept, &owners[2], 2);
  EXPECT_EQ(made, 3);
  EXPECT_EQ(kept.count(), 2u) << "the least recently used went";
  EXPECT_LE(kept.bytes(), 2 * each);
  scoreAs(kept, &owners[0], 0);
  EXPECT_EQ(made, 3);
  // Owner 1 is rebuilt (made becomes 4) and evicts owner 2, which is now the least recently used.
  scoreAs(kept, &owners[1], 1);
  EXPECT_EQ(made, 4);

  for (const int& owner : owners) kept.forget(&owner);
  EXPECT_EQ(kept.count(), 0u);
  EXPECT_EQ(kept.bytes(), 0);
}

TEST_F(ScoringTest, AnImageBeyondTheBudgetIsScoredWithoutAReference) {
  // The budget is one byte short of image 0's reference, so the image is scored directly and the
  // hook never fires.
  scoreReferences kept(pipeline::ScoreReference::HeldBytes(48, 32, false) - 1, &hooks);
  scoreAs(kept, &owners[0], 0);
  scoreAs(kept, &owners[0], 0);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(kept.count(), 0u);
  EXPECT_EQ(kept.bytes(), 0);
}

TEST_F(ScoringTest, CountsTheBytesOfWhatItKeeps) {
  scoreReferences kept(kMaxScoreReferenceBytes, nullptr);
  auto rgba = vips::test::Pattern(40, 30, 4, vips::FormatUChar, vips::InterpSRGB);
  // A four-band image is scored against itself; its size counts with HeldBytes' third argument
  // true.
  ASSERT_TRUE(kept.score(&owners[0], rgba, rgba, {}));
  scoreAs(kept, &owners[1], 1);
  EXPECT_EQ(kept.bytes(), pipeline::ScoreReference::HeldBytes(40, 30, true) +
                              pipeline::ScoreReference::HeldBytes(49, 32, false));
  kept.forget(&owners[0]);
  EXPECT_EQ(kept.bytes(), pipeline::ScoreReference::HeldBytes(49, 32, false));
  // Forgetting an owner a second time changes nothing.
  kept.forget(&owners[0]);
  EXPECT_EQ(kept.count(), 1u);
}

// A failed score leaves the kept reference usable.
TEST_F(ScoringTest, FailuresAreThePipelines) {
  scoreReferences kept(kMaxScoreReferenceBytes, &hooks);
  auto floats = Must(refs[0].Cast(6));
  // The hook fires before Make, so this refused attempt already counts as made = 1.
  auto refused = kept.score(&owners[0], floats, dists[0], {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot score sample format 6");
  // Images 0 and 1 differ in width. Owner 1's reference is made (made = 2), and the score's error
  // must equal the pipeline's own.
  auto mismatch = kept.score(&owners[1], refs[0], dists[1], {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), pipeline::Score(refs[0], dists[1]).error().Message());
  // This reuses owner 1's reference, so made stays 2.
  scoreAs(kept, &owners[1], 0);
  EXPECT_EQ(made, 2);
}

// A reference that cannot be made keeps no share of the budget.
TEST_F(ScoringTest, AFailedReferenceKeepsNoBudget) {
  scoreReferences kept(kMaxScoreReferenceBytes, &hooks);
  auto floats = Must(refs[0].Cast(6));
  // The loop runs twice so that a retry after a failure is also shown to leave nothing reserved.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(kept.score(&owners[0], floats, dists[0], {}));
    EXPECT_EQ(kept.count(), 0u) << i;
    EXPECT_EQ(kept.bytes(), 0) << i;
  }
  scoreAs(kept, &owners[1], 1);
  EXPECT_EQ(kept.bytes(), pipeline::ScoreReference::HeldBytes(49, 32, false));
}

}  // namespace
}  // namespace server
