/*
 * Checks grid sizing, grid sampling, box blur edge handling, cell means, and the guide's behaviour
 * on flat areas, on edges and on fine noise. The last tests rebuild at() from the raw
 * coefficients, including rows that reuse cached grid rows, and cover a single-pixel image.
 */
#include "adjust/guide.h"

#include <cmath>

#include <gtest/gtest.h>

#include "adjust/plan.h"

namespace adjust::detail {
namespace {

TEST(GuideTest, GridSizeAndRadius) {
  struct Case {
    int64_t w, h, gw, gh, r;
  };
  // For 300 x 200 the long side is below 384, so the grid matches the image and the radius is
  // round(6.25) = 6. For 1000 x 3 the short side rounds down to one cell.
  const Case cases[] = {
      {4000, 3000, 384, 288, 8}, {4000, 1, 384, 1, 8}, {1, 4000, 1, 384, 8},
      {300, 200, 300, 200, 6},   {384, 10, 384, 10, 8}, {1, 1, 1, 1, 1},
      {1000, 3, 384, 1, 8},      {20, 20, 20, 20, 1},
  };
  for (const Case& c : cases) {
    const auto [gw, gh] = gridSize(c.w, c.h);
    EXPECT_EQ(gw, c.gw) << c.w << "x" << c.h;
    EXPECT_EQ(gh, c.gh) << c.w << "x" << c.h;
    EXPECT_EQ(guideRadius(gw, gh), c.r) << c.w << "x" << c.h;
  }
}

TEST(GuideTest, Sample) {
  const gridSample first = sample(0, 10, 5);
  EXPECT_EQ(first.c, 0);
  EXPECT_EQ(first.i0, 0);
  EXPECT_EQ(first.i1, 1);
  const gridSample mid = sample(3, 10, 5);  // (3.5 * 5 / 10) - 0.5 = 1.25
  EXPECT_DOUBLE_EQ(mid.c, 1.25);
  EXPECT_EQ(mid.i0, 1);
  EXPECT_EQ(mid.i1, 2);
  // x = 9 maps to 4.25, which clamps to the last cell, so i0 and i1 are equal.
  const gridSample last = sample(9, 10, 5);
  EXPECT_EQ(last.c, 4);
  EXPECT_EQ(last.i0, 4);
  EXPECT_EQ(last.i1, 4);
}

TEST(GuideTest, BoxBlurDividesByTheSamplesInside) {
  const std::vector<float> row{0, 0, 3};
  EXPECT_EQ(boxBlur(row, 3, 1, 1), (std::vector<float>{0, 1, 1.5}));
  const std::vector<float> col{0, 0, 3};
  EXPECT_EQ(boxBlur(col, 1, 3, 1), (std::vector<float>{0, 1, 1.5}));
  // 2 x 2 with a radius larger than the image: every output is the mean.
  EXPECT_EQ(boxBlur({1, 2, 3, 6}, 2, 2, 5), (std::vector<float>{3, 3, 3, 3}));
  const std::vector<float> src{1, 2, 3, 4, 5, 6};
  const std::vector<float> copy = src;
  // boxBlur takes its input by const reference and writes into new vectors; this checks that the
  // source is left unchanged.
  boxBlur(src, 3, 2, 1);
  EXPECT_EQ(src, copy);
}

TEST(GuideTest, CellMeansOfSquareRootLuminance) {
  // A 6 x 4 image into 3 x 2 cells of 2 x 2 pixels; grey linear values.
  auto px = [](int64_t x, int64_t y) {
    // Cell index cx + 3 * cy alternates parity, so the even cells are uniform 0.25 (root 0.5). The
    // odd cells alternate columns of 0.04 and 0.16 (roots 0.2 and 0.4), whose mean is 0.3.
    const float v = (x / 2 + 3 * (y / 2)) % 2 == 0 ? 0.25f : (x % 2 == 0 ? 0.04f : 0.16f);
    return rgb{v, v, v};
  };
  const std::vector<float> m = cellMeans(6, 4, 3, 2, px);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_NEAR(m[0], 0.5f, 1e-6);
  EXPECT_NEAR(m[1], 0.3f, 1e-6);  // mean of 0.2 and 0.4
  EXPECT_NEAR(m[2], 0.5f, 1e-6);
  EXPECT_NEAR(m[3], 0.3f, 1e-6);
  EXPECT_NEAR(m[4], 0.5f, 1e-6);
  EXPECT_NEAR(m[5], 0.3f, 1e-6);
}

TEST(GuideTest, FlatRegionsGiveTheMeanAndEdgesAreKept) {
  // Left half dark, right half bright: a strong edge on a 600 x 400 image.
  auto px = [](int64_t x, int64_t) {
    const float v = x < 300 ? 0.04f : 0.64f;
    return rgb{v, v, v};
  };
  // The long side is 600, so gw is 384 and gh is round(384 * 400 / 600) = 256.
  const guide g = buildGuide(600, 400, px);
  EXPECT_EQ(g.gw, 384);
  EXPECT_EQ(g.gh, 256);
  guideRow row;
  g.row(200, &row);
  EXPECT_NEAR(g.at(row, 10, 0.2f), 0.2f, 1e-3);
  EXPECT_NEAR(g.at(row, 590, 0.8f), 0.8f, 1e-3);
  // Next to the edge the base stays on the pixel's own side, far from the
  // mean 0.5 that a plain blur would give.
  EXPECT_LT(g.at(row, 299, 0.2f), 0.3f);
  EXPECT_GT(g.at(row, 300, 0.8f), 0.7f);

  // Fine noise (variance far below epsilon) is smoothed to its mean.
  auto noise = [](int64_t x, int64_t y) {
    const float v = (x + y) % 2 == 0 ? 0.2304f : 0.2704f;  // sqrt: 0.48, 0.52
    return rgb{v, v, v};
  };
  // The grid is 100 x 100 with radius 2. A root variance of about 0.0004 gives a of about 0.038,
  // so the base is 0.5 plus or minus about 0.0008.
  const guide n = buildGuide(100, 100, noise);
  n.row(50, &row);
  EXPECT_NEAR(n.at(row, 50, 0.48f), 0.5f, 0.003);
  EXPECT_NEAR(n.at(row, 51, 0.52f), 0.5f, 0.003);
}

// The expected value repeats at() with the same float operations in the same order, so exact
// equality holds. Here gh is 213, so rows 0, 1 and 2 all fall on grid rows 0 and 1, and only fy
// changes between them; this exercises the cached path.
TEST(GuideTest, AtInterpolatesAlongTheRowThenBetweenRows) {
  auto px = [](int64_t x, int64_t y) {
    const float v = static_cast<float>((x * 37 + y * 11) % 100) / 100.0f;
    return rgb{v, v * 0.5f, v};
  };
  const guide g = buildGuide(900, 500, px);
  guideRow row;
  for (int64_t y : {0, 1, 2, 250, 251, 499}) {
    g.row(y, &row);
    const gridSample sy = sample(y, g.h, g.gh);
    for (int64_t x : {0, 1, 449, 898, 899}) {
      auto lerp = [&](const std::vector<float>& t) {
        const float* top = t.data() + sy.i0 * g.gw;
        const float* bottom = t.data() + sy.i1 * g.gw;
        const float f = g.fx[x];
        const float vt = top[g.x0[x]] + f * (top[g.x1[x]] - top[g.x0[x]]);
        const float vb = bottom[g.x0[x]] + f * (bottom[g.x1[x]] - bottom[g.x0[x]]);
        const auto fy = static_cast<float>(sy.c - static_cast<double>(sy.i0));
        return vt + fy * (vb - vt);
      };
      EXPECT_EQ(g.at(row, x, 0.3f), lerp(g.a) * 0.3f + lerp(g.b)) << x << "," << y;
    }
  }
}

// A 1 x 1 image gives a 1 x 1 grid with zero variance, so a is 0 and b is sqrt(0.25) = 0.5.
TEST(GuideTest, OnePixel) {
  const guide g = buildGuide(1, 1, [](int64_t, int64_t) { return rgb{0.25f, 0.25f, 0.25f}; });
  guideRow row;
  g.row(0, &row);
  EXPECT_NEAR(g.at(row, 0, 0.5f), 0.5f, 1e-6);
}

}  // namespace
}  // namespace adjust::detail
