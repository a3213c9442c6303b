/*
 * Tests the recursive Gaussian against plain filters written here: a row filter that takes the
 * same single steps and four-wide blocks as the fast row pass, and a column filter that steps one
 * sample at a time. Because the plain filters round in the same order, outputs are compared for
 * exact equality rather than within a tolerance. Other tests pin the coefficients for sigma 1.5,
 * the impulse response, the behaviour at the edges, the column ranges and the 3 × 3 inverse.
 */
#include "metric/gauss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "metric/arith.h"

namespace metric::detail {
namespace {

// The row filter written plainly, one position at a time with explicit
// bounds, to check the interleaved kernel against.
std::vector<float> plainHorizontal(const recursiveGaussian& g, const std::vector<float>& in) {
  const auto w = static_cast<int64_t>(in.size());
  const int64_t N = g.radius;
  std::vector<float> out(in.size());
  float prev[3] = {}, prev2[3] = {};
  // Samples outside the row read as zero, like the zero padding of the interleaved buffer.
  auto at = [&](int64_t i) { return i < 0 || i >= w ? 0.0f : in[static_cast<size_t>(i)]; };
  auto single = [&](int64_t n) {
    // Step n adds the samples at n-N-1 and n+N-1; steps before 0 only build up state and write
    // nothing.
    const float s = add(at(n - N - 1), at(n + N - 1));
    float o[3];
    for (int k = 0; k < 3; ++k) {
      float v = mul(s, g.mulIn[k][0]);
      v = fma(g.mulPrev2[k][0], prev2[k], v);
      v = fma(g.mulPrev[k][0], prev[k], v);
      prev2[k] = prev[k];
      prev[k] = o[k] = v;
    }
    if (n >= 0) out[static_cast<size_t>(n)] = add(o[0], add(o[2], o[1]));
  };
  int64_t n = 1 - N;
  // Single steps run up to position 8, then four-wide blocks while n < w - N - 2, then single
  // steps to the end; for N = 5 and w = 16 this gives exactly one block, at 8 … 11.
  for (; n < std::min<int64_t>(8, w); ++n) single(n);
  for (; n < w - N - 2; n += 4) {
    float s[4];
    for (int j = 0; j < 4; ++j) s[j] = add(at(n - N - 1 + j), at(n + N - 1 + j));
    float o[3][4];
    for (int k = 0; k < 3; ++k) {
      for (int l = 0; l < 4; ++l) {
        float v = mul(s[0], g.mulIn[k][l]);
        // Later inputs of the block enter through the earlier lanes' gains, so output l sums
        // mulIn[k][l-j]·s[j] for j ≤ l.
        for (int j = 1; j <= l; ++j) v = fma(g.mulIn[k][l - j], s[j], v);
        v = fma(g.mulPrev2[k][l], prev2[k], v);
        o[k][l] = fma(g.mulPrev[k][l], prev[k], v);
      }
      // The block's last two outputs become the state for the next step or block.
      prev2[k] = o[k][2];
      prev[k] = o[k][3];
    }
    // Terms are summed as o0 + (o2 + o1), the same order as in single steps, which keeps results
    // bit-exact.
    for (int l = 0; l < 4; ++l) out[static_cast<size_t>(n + l)] = add(o[0][l], add(o[2][l], o[1][l]));
  }
  for (; n < w; ++n) single(n);
  return out;
}

std::vector<float> plainVertical(const recursiveGaussian& g, const std::vector<float>& in, int64_t w, int64_t h) {
  const int64_t N = g.radius;
  std::vector<float> out(in.size());
  for (int64_t x = 0; x < w; ++x) {
    float prev[3] = {}, prev2[3] = {};
    for (int64_t y = 1 - N; y < h; ++y) {
      const int64_t top = y - N - 1, bottom = y + N - 1;
      float s = 0;
      // A tap outside the plane contributes nothing, the column counterpart of the row filter's
      // zero padding.
      if (top >= 0 && bottom < h) {
        s = add(in[static_cast<size_t>(bottom * w + x)], in[static_cast<size_t>(top * w + x)]);
      } else if (bottom < h) {
        s = in[static_cast<size_t>(bottom * w + x)];
      } else if (top >= 0) {
        s = in[static_cast<size_t>(top * w + x)];
      }
      float o[3];
      for (int k = 0; k < 3; ++k) {
        // One step is n2·s - d1·prev - prev2, the lane-0 coefficients written out.
        o[k] = fma(g.n2[k], s, fma(-g.d1[k], prev[k], -prev2[k]));
        prev2[k] = prev[k];
        prev[k] = o[k];
      }
      if (y >= 0) out[static_cast<size_t>(y * w + x)] = add(o[0], add(o[2], o[1]));
    }
  }
  return out;
}

std::vector<float> randomPlane(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  // Values are multiples of 1e-5 in [0, 1), drawn from a fixed seed so that failures repeat.
  for (float& x : v) x = static_cast<float>(rng() % 100000) / 100000.0f;
  return v;
}

TEST(GaussTest, CoefficientsForSigmaOneAndAHalf) {
  const recursiveGaussian& g = gauss();
  // 3.2795 · 1.5 + 0.2546 = 5.17, which rounds to 5.
  EXPECT_EQ(g.radius, 5);
  const double n2[3] = {0.055295236, -0.058836687, 0.012955819};
  // d1 is -2cos of pi/10, 3pi/10 and pi/2; the last is zero up to the rounding of the cosine,
  // hence the tolerance scaled by |d1|.
  const double d1[3] = {-1.9021131, -1.1755705, -1.2246469e-16};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(g.n2[k], n2[k], 1e-8) << k;
    EXPECT_NEAR(g.d1[k], d1[k], std::fabs(d1[k]) * 1e-7) << k;
    // Four steps of the recurrence: lane 0 is a plain step.
    EXPECT_EQ(g.mulIn[k][0], g.n2[k]);
    EXPECT_EQ(g.mulPrev[k][0], -g.d1[k]);
    EXPECT_EQ(g.mulPrev2[k][0], -1.0f);
  }
}

TEST(GaussTest, RowOfOnesDropsAtBothEnds) {
  const recursiveGaussian& g = gauss();
  const std::vector<float> in(40, 1.0f);
  std::vector<float> out(in.size());
  g.horizontal(in, out);
  // Near each end part of the kernel reads the zeros outside the row, so the output climbs from
  // about 0.632 to 1 over four samples.
  const double edge[4] = {0.632, 0.845, 0.955, 0.991};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(out[i], edge[i], 5e-4) << i;
    EXPECT_NEAR(out[out.size() - 1 - i], edge[i], 5e-4) << i;
  }
  for (size_t i = 4; i + 4 < out.size(); ++i) EXPECT_NEAR(out[i], 1.0, 1e-5) << i;
}

TEST(GaussTest, ImpulseResponseIsSymmetricAndSumsToOne) {
  const recursiveGaussian& g = gauss();
  std::vector<float> in(41, 0.0f);
  in[20] = 1;
  std::vector<float> out(in.size());
  g.horizontal(in, out);
  const double expected[5] = {0.2646, 0.2129, 0.1093, 0.0360, 0.0094};
  for (size_t d = 0; d < 5; ++d) {
    EXPECT_NEAR(out[20 + d], expected[d], 1e-4) << d;
    EXPECT_NEAR(out[20 - d], expected[d], 1e-4) << d;
  }
  // The response reaches N-1 = 4 samples each side, so from distance 5 on it is below 1e-6.
  for (size_t d = 5; d <= 20; ++d) EXPECT_NEAR(out[20 + d], 0.0, 1e-6) << d;
  double sum = 0;
  for (float v : out) sum += v;
  // The weights sum to one, so a flat area keeps its level.
  EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST(GaussTest, HorizontalMatchesThePlainFilterAtEveryLength) {
  const recursiveGaussian& g = gauss();
  // Up to 15 samples only single steps run; 16 has one block; longer rows
  // end with single steps after the blocks.
  for (size_t w = 1; w <= 70; ++w) {
    const std::vector<float> in = randomPlane(w, static_cast<uint32_t>(w));
    std::vector<float> out(w);
    g.horizontal(in, out);
    EXPECT_EQ(out, plainHorizontal(g, in)) << "w=" << w;
  }
}

TEST(GaussTest, BlurPlaneMatchesThePlainPasses) {
  const recursiveGaussian& g = gauss();
  struct size {
    int64_t w, h;
  };
  // Odd sizes, sizes below the radius, and sizes that split over threads.
  for (size sz : {size{1, 1}, size{3, 17}, size{13, 9}, size{8, 8}, size{300, 7}, size{257, 200}, size{70, 1000}}) {
    const auto n = static_cast<size_t>(sz.w * sz.h);
    const std::vector<float> in = randomPlane(n, 7);
    std::vector<float> tmp(n), out(n);
    // tmp is checked as well: it must hold exactly the plain row filter's output.
    g.blurPlane(in.data(), tmp.data(), out.data(), sz.w, sz.h);

    std::vector<float> rows(n);
    for (int64_t y = 0; y < sz.h; ++y) {
      const std::vector<float> row(in.begin() + y * sz.w, in.begin() + (y + 1) * sz.w);
      const std::vector<float> filtered = plainHorizontal(g, row);
      std::copy(filtered.begin(), filtered.end(), rows.begin() + y * sz.w);
    }
    EXPECT_EQ(tmp, rows) << sz.w << "x" << sz.h;
    const std::vector<float> want = plainVertical(g, rows, sz.w, sz.h);
    EXPECT_EQ(out, want) << sz.w << "x" << sz.h;
  }
}

TEST(GaussTest, VerticalTouchesOnlyItsColumns) {
  const recursiveGaussian& g = gauss();
  const int64_t w = 600, h = 30;
  const std::vector<float> in = randomPlane(static_cast<size_t>(w * h), 3);
  // out starts at -1 so that any write outside columns 100 … 399 shows up.
  std::vector<float> out(in.size(), -1.0f);
  g.vertical(in.data(), out.data(), w, h, 100, 400);
  const std::vector<float> want = plainVertical(g, in, w, h);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const auto i = static_cast<size_t>(y * w + x);
      if (x >= 100 && x < 400) {
        ASSERT_EQ(out[i], want[i]) << x << "," << y;
      } else {
        ASSERT_EQ(out[i], -1.0f) << x << "," << y;
      }
    }
  }
}

TEST(GaussTest, Inverse3x3) {
  // The determinant is 18, so the inverse exists, and m times it must give the identity to within
  // 1e-12.
  const mat3 m = {{{2, 1, 0}, {1, 3, 1}, {0, 1, 4}}};
  const mat3 inv = inv3x3(m);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += m[i][k] * inv[k][j];
      EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
    }
  }
}

}  // namespace
}  // namespace metric::detail
