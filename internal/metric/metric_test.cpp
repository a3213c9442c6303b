/*
 * Tests the conversions, errors, exactness and golden values of SSIMULACRA2 and Reference on
 * seeded drawn images. Drawing helpers build gradients, a textured scene and its distortions:
 * quantising, box blur, blocks, noise and alpha. A step-by-step reimplementation, plainStats, is
 * compared against the fused detail::scaleStats. Reference tests check that prepared scores equal
 * lone ones to the bit, including after errors and stops.
 */
#include "metric/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <ios>
#include <random>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "metric/arith.h"
#include "metric/color.h"
#include "metric/gauss.h"
#include "metric/score.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace metric {
namespace {

using detail::scaleResult;

// ---- images the tests draw ----

Image makeImage(int64_t w, int64_t h, const std::function<float(int64_t, int64_t, int)>& f) {
  // f is called once per pixel and channel. The image has no alpha.
  Image img;
  img.W = w;
  img.H = h;
  img.Pix.resize(static_cast<size_t>(3 * w * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.Pix[static_cast<size_t>(3 * (y * w + x) + c)] = f(x, y, c);
  return img;
}

float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// Smooth colour gradients.
Image gradient(int64_t w, int64_t h) {
  return makeImage(w, h, [=](int64_t x, int64_t y, int c) {
    // Red rises with x and green with y, with blue their mean. All stay below 1 because x < w and
    // y < h.
    const float fx = static_cast<float>(x) / static_cast<float>(w), fy = static_cast<float>(y) / static_cast<float>(h);
    return c == 0 ? fx : c == 1 ? fy : 0.5f * (fx + fy);
  });
}

// A photograph stand-in: shapes and shading with fine texture and noise.
Image scene(int64_t w, int64_t h, uint32_t seed = 1) {
  // The fixed seed makes every drawn image repeat from run to run, which the golden and exact
  // scores depend on.
  std::mt19937 rng(seed);
  std::vector<float> noise(static_cast<size_t>(w * h));
  for (float& v : noise) v = static_cast<float>(rng() % 1000) / 1000.0f - 0.5f;
  // The noise vector is moved into the lambda, so makeImage's std::function owns its copy.
  return makeImage(w, h, [=, noise = std::move(noise)](int64_t x, int64_t y, int c) {
    const double fx = static_cast<double>(x), fy = static_cast<double>(y);
    double v = 0.45 + 0.25 * std::sin(fx * 0.031 + c) * std::cos(fy * 0.023 - c);
    v += 0.12 * std::sin((fx + 2 * fy) * 0.35 + c);  // fine texture
    const double dx = fx - 0.6 * static_cast<double>(w), dy = fy - 0.4 * static_cast<double>(h);
    // A pixel lies inside the disc when its squared distance is under 0.05·w·h. For 320×240 that
    // is 3840, a radius of about 62.
    if (dx * dx + dy * dy < 0.05 * static_cast<double>(w * h)) v = 0.8 - 0.2 * c;  // a disc with a hard edge
    // Tiles of 16×16 pixels are darkened wherever (x/16 + y/16) is a multiple of 5.
    if ((x / 16 + y / 16) % 5 == 0) v *= 0.6;                                           // a pattern of tiles
    v += 0.06 * noise[static_cast<size_t>(y * w + x)];
    return clamp01(static_cast<float>(v));
  });
}

Image quantised(const Image& img, int levels) {
  Image out = img;
  // With 8 levels each value snaps to a multiple of 1/7. Alpha is copied unchanged.
  for (float& v : out.Pix) v = std::round(v * static_cast<float>(levels - 1)) / static_cast<float>(levels - 1);
  return out;
}

// A box blur of radius r, clamped at the borders.
Image boxBlurred(const Image& img, int r) {
  const int64_t w = img.W, h = img.H;
  return makeImage(w, h, [&](int64_t x, int64_t y, int c) {
    float sum = 0;
    int count = 0;
    for (int64_t dy = -r; dy <= r; ++dy)
      for (int64_t dx = -r; dx <= r; ++dx) {
        // Clamping repeats the border pixels, so count is always (2r+1)² and edges are not
        // darkened.
        const int64_t sx = std::clamp<int64_t>(x + dx, 0, w - 1), sy = std::clamp<int64_t>(y + dy, 0, h - 1);
        sum += img.Pix[static_cast<size_t>(3 * (sy * w + sx) + c)];
        ++count;
      }
    return sum / static_cast<float>(count);
  });
}

// Every block of b × b pixels replaced by its mean, like a coarse codec.
Image blocky(const Image& img, int64_t b) {
  const int64_t w = img.W, h = img.H;
  return makeImage(w, h, [&](int64_t x, int64_t y, int c) {
    // x0 is the block origin. A block cut off at the border averages only what exists: with w = 10
    // and b = 4, x = 9 averages columns 8 and 9.
    const int64_t x0 = x / b * b, y0 = y / b * b;
    float sum = 0;
    int count = 0;
    for (int64_t yy = y0; yy < std::min(y0 + b, h); ++yy)
      for (int64_t xx = x0; xx < std::min(x0 + b, w); ++xx) {
        sum += img.Pix[static_cast<size_t>(3 * (yy * w + xx) + c)];
        ++count;
      }
    return sum / static_cast<float>(count);
  });
}

Image noisy(const Image& img, float amount, uint32_t seed) {
  std::mt19937 rng(seed);
  Image out = img;
  // Each value moves by amount times a value in [-0.5, 0.5) and is clamped back into 0..1.
  for (float& v : out.Pix) v = clamp01(v + amount * (static_cast<float>(rng() % 1000) / 1000.0f - 0.5f));
  return out;
}

Image withAlpha(Image img, const std::function<float(int64_t, int64_t)>& a) {
  // The alpha plane is filled as W·H values and then overwritten per pixel.
  img.Alpha.emplace(static_cast<size_t>(img.W * img.H));
  for (int64_t y = 0; y < img.H; ++y)
    for (int64_t x = 0; x < img.W; ++x) (*img.Alpha)[static_cast<size_t>(y * img.W + x)] = a(x, y);
  return img;
}

// The image as it looks over the background bg, without alpha.
Image flattened(const Image& img, float bg) {
  Image out = img;
  out.Alpha.reset();
  // The input must have alpha. Each channel is blended with detail::blendValue, the same helper as
  // the scoring code.
  for (size_t i = 0; i < img.Alpha->size(); ++i)
    for (size_t c = 0; c < 3; ++c) out.Pix[3 * i + c] = detail::blendValue(img.Pix[3 * i + c], (*img.Alpha)[i], bg);
  return out;
}

double mustScore(const Image& a, const Image& b) {
  const base::Result<double> s = SSIMULACRA2(a, b);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  // A failure is reported by EXPECT_TRUE and returns -1000, a value far from any real score, so
  // the test goes on without a crash.
  return s.value_or(-1000);
}

// ---- conversions ----

// The figure memory budgets read covers both ways of scoring, and a
// reference with alpha keeps a second background.
TEST(WorkingMemoryTest, CoversEitherWayOfScoring) {
  // A zero width gives 0 bytes.
  EXPECT_EQ(WorkingMemory(0, 100, false), 0);
  for (auto [w, h] : {std::pair<int64_t, int64_t>{8, 8}, {640, 480}, {3264, 1836}}) {
    for (bool alpha : {false, true}) {
      const auto bytes = static_cast<size_t>(WorkingMemory(w, h, alpha));
      const size_t sides = alpha ? 2 : 1;
      // Both branches of WorkingMemory's max must be covered, at sizes from the 8×8 minimum
      // upward.
      EXPECT_GE(bytes, detail::scoreFloats(w, h) * sizeof(float)) << w;
      EXPECT_GE(bytes, (sides * detail::preparedReference::preparedFloats(w, h) +
                        detail::preparedReference::probeFloats(w, h)) *
                           sizeof(float))
          << w;
    }
  }
  EXPECT_LT(WorkingMemory(640, 480, false), WorkingMemory(3264, 1836, false));
  // The second background of an alpha reference must raise the figure.
  EXPECT_LT(WorkingMemory(3264, 1836, false), WorkingMemory(3264, 1836, true));
}

TEST(FromRGBTest, Errors) {
  struct testCase {
    std::string name;
    size_t bytes;
    int64_t w, h;
    int bands;
    bool sixteen;
    std::string want;
  };
  // "two bands one byte short" shows the order of checks: the length is checked before the band
  // count, so it reports the buffer size.
  const std::vector<testCase> cases = {
      {"two bands", 2 * 4 * 4, 4, 4, 2, false, "bands must be 3 or 4, got 2"},
      {"two bands one byte short", 2 * 4 * 4 - 1, 4, 4, 2, false, "pixel buffer is 31 bytes, want 32"},
      {"five bands", 5 * 4, 2, 2, 5, false, "bands must be 3 or 4, got 5"},
      {"rgb too long", 3 * 4 + 1, 2, 2, 3, false, "pixel buffer is 13 bytes, want 12"},
      {"16-bit counts two bytes", 3 * 4, 2, 2, 3, true, "pixel buffer is 12 bytes, want 24"},
      {"16-bit two bands", 2 * 2 * 4, 2, 2, 2, true, "bands must be 3 or 4, got 2"},
  };
  for (const testCase& c : cases) {
    // The buffer is zero-filled, because only its size matters to these errors.
    const std::vector<uint8_t> pix(c.bytes);
    const base::Result<Image> img = c.sixteen ? FromRGB16(pix, c.w, c.h, c.bands) : FromRGB8(pix, c.w, c.h, c.bands);
    ASSERT_FALSE(img.has_value()) << c.name;
    EXPECT_EQ(img.error().Message(), c.want) << c.name;
  }
}

TEST(FromRGBTest, EightBitSamples) {
  const std::vector<uint8_t> rgba = {0, 128, 255, 255, 10, 20, 30, 0};
  const base::Result<Image> img = FromRGB8(rgba, 2, 1, 4);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->W, 2);
  EXPECT_EQ(img->H, 1);
  const float k = 0.003921569f;
  // Exact equality holds because each value is one float product of the sample and the scale.
  EXPECT_EQ(img->Pix, (std::vector<float>{0, 128 * k, 255 * k, 10 * k, 20 * k, 30 * k}));
  ASSERT_TRUE(img->Alpha.has_value());
  // Alpha goes to its own plane: 255 maps to 255·k and 0 stays 0.
  EXPECT_EQ(*img->Alpha, (std::vector<float>{255 * k, 0}));

  const base::Result<Image> rgb = FromRGB8(std::vector<uint8_t>(3 * 6, 7), 3, 2, 3);
  ASSERT_TRUE(rgb.has_value());
  EXPECT_FALSE(rgb->Alpha.has_value());
  EXPECT_EQ(rgb->Pix.size(), 18u);
}

TEST(FromRGBTest, SixteenBitSamplesInMachineOrder) {
  const uint16_t samples[4] = {0, 65535, 32768, 1};
  std::vector<uint8_t> bytes(sizeof(samples));
  // Copying the host's uint16 values builds bytes in machine order, as FromRGB16 reads them.
  std::memcpy(bytes.data(), samples, sizeof(samples));
  const base::Result<Image> img = FromRGB16(bytes, 1, 1, 4);
  ASSERT_TRUE(img.has_value());
  const float k = 1.5259022e-05f;
  EXPECT_EQ(img->Pix, (std::vector<float>{0, 65535 * k, 32768 * k}));
  EXPECT_EQ(*img->Alpha, (std::vector<float>{k}));
  // 65535·k lands within 1e-6 of 1.
  EXPECT_NEAR(img->Pix[1], 1.0, 1e-6);
}

// ---- the score ----

TEST(SSIMULACRA2Test, SizeAndBufferErrors) {
  const Image good = gradient(16, 16);
  Image shortPix = good;
  shortPix.Pix.pop_back();
  const Image badAlpha = withAlpha(good, [](int64_t, int64_t) { return 1.0f; });
  Image shortAlpha = badAlpha;
  shortAlpha.Alpha->pop_back();
  struct testCase {
    std::string name;
    Image ref, dist;
    std::string want;
  };
  const std::vector<testCase> cases = {
      {"size mismatch", gradient(10, 20), gradient(20, 10), "size mismatch: 10x20 vs 20x10"},
      {"too narrow", gradient(7, 100), gradient(7, 100), "images must be at least 8×8"},
      {"too low", gradient(100, 7), gradient(100, 7), "images must be at least 8×8"},
      {"sizes before minimum", gradient(7, 7), gradient(8, 8), "size mismatch: 7x7 vs 8x8"},
      {"short reference pixels", shortPix, good, "pixel buffer length does not match dimensions"},
      {"short distorted pixels", good, shortPix, "pixel buffer length does not match dimensions"},
      {"short reference alpha", shortAlpha, good, "alpha length does not match dimensions"},
      {"short distorted alpha", good, shortAlpha, "alpha length does not match dimensions"},
  };
  for (const testCase& c : cases) {
    const base::Result<double> s = SSIMULACRA2(c.ref, c.dist);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
    // A prepared reference fails the same way, every time.
    Reference prepared(c.ref);
    for (int i = 0; i < 2; ++i) {
      const base::Result<double> p = prepared.Score(c.dist);
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_EQ(p.error().Message(), c.want) << c.name;
    }
  }
}

TEST(SSIMULACRA2Test, IdenticalImagesScoreExactly100) {
  for (const Image& img : {gradient(8, 8), scene(37, 23), scene(300, 200, 4)}) {
    // Identical images must give exactly 100, with no rounding slack, at odd and even sizes.
    EXPECT_EQ(mustScore(img, img), 100.0) << img.W << "x" << img.H;
  }
  const Image translucent = withAlpha(scene(64, 48), [](int64_t x, int64_t) { return static_cast<float>(x) / 64; });
  EXPECT_EQ(mustScore(translucent, translucent), 100.0);
}

TEST(SSIMULACRA2Test, ScaleCountFollowsTheSize) {
  struct testCase {
    int64_t w, h;
    size_t scales;
  };
  // Trace through plainStats with 15×9: scale 0 and scale 1 both pass the size check, and scale 1
  // halves the image to 8×5. The check at s = 2 then fails, giving 2 scales. 64×64 gives 5, and
  // 2000×2000 stops at the cap of 6.
  for (const testCase& c : {testCase{8, 8, 2}, testCase{16, 16, 3}, testCase{15, 9, 2}, testCase{8, 500, 2},
                            testCase{64, 64, 5}, testCase{2000, 2000, 6}}) {
    const Image img = gradient(c.w, c.h);
    const auto stats = detail::scaleStats(img, noisy(img, 0.1f, 1), 0.5f);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->size(), c.scales) << c.w << "x" << c.h;
  }
}

TEST(SSIMULACRA2Test, WeightTable) {
  int nonZero = 0;
  // Every weight is non-negative. The exact entries guard against table edits.
  for (double w : detail::weights) {
    EXPECT_GE(w, 0);
    nonZero += w != 0 ? 1 : 0;
  }
  EXPECT_EQ(nonZero, 52);
  EXPECT_EQ(detail::weights[0], 0);
  EXPECT_EQ(detail::weights[1], 0.0007376606707406586);
  EXPECT_EQ(detail::weights[48], 225.20515300849274);
  EXPECT_EQ(detail::weights[107], 0.00010854057858411537);
}

TEST(SSIMULACRA2Test, WeightIndexFollowsChannelScaleNormTerm) {
  // With S scales the weight of (channel c, scale s, norm n, term k) is
  // weights[6·S·c + 6·s + 3·n + k]: probe each entry with one non-zero value.
  for (size_t S : {size_t{2}, size_t{6}}) {
    for (size_t c = 0; c < 3; ++c)
      for (size_t s = 0; s < S; ++s)
        for (size_t n = 0; n < 2; ++n)
          for (size_t k = 0; k < 3; ++k) {
            std::vector<scaleResult> scales(S);
            // Setting ssim to -1 checks that its absolute value is used. Edge entry 4c+n is the
            // first term and 4c+n+2 the second.
            if (k == 0) scales[s].ssim[2 * c + n] = -1;  // absolute values count
            if (k == 1) scales[s].edge[4 * c + n] = 1;
            if (k == 2) scales[s].edge[4 * c + n + 2] = 1;
            const double w = detail::weights[6 * S * c + 6 * s + 3 * n + k];
            // The expected score passes the single weighted term through a cubic and a power. A
            // term that is not positive gives exactly 100.
            const double x = w * 0.9562382616834844;
            const double y = 2.326765642916932 * x - 0.020884521182843837 * x * x + 6.248496625763138e-05 * x * x * x;
            const double want = y > 0 ? 100 - 10 * std::pow(y, 0.6276336467831387) : 100;
            ASSERT_NEAR(detail::scoreFromStats(scales), want, 1e-12) << S << " " << c << " " << s << " " << n << " " << k;
          }
  }
  // Six all-zero scales must give exactly 100.
  EXPECT_EQ(detail::scoreFromStats(std::vector<scaleResult>(6)), 100.0);
}

TEST(SSIMULACRA2Test, OpaqueAlphaScoresAsNoAlpha) {
  const Image ref = scene(64, 40);
  const Image dist = blocky(ref, 4);
  const Image opaqueRef = withAlpha(ref, [](int64_t, int64_t) { return 1.0f; });
  // Alpha of 1 everywhere must match having no alpha to the bit.
  EXPECT_EQ(mustScore(opaqueRef, dist), mustScore(ref, dist));
}

TEST(SSIMULACRA2Test, DistortedAlphaAloneBlendsOntoMidGrey) {
  const Image ref = scene(48, 40);
  const Image dist = withAlpha(quantised(ref, 16), [](int64_t x, int64_t y) { return (x + y) % 7 == 0 ? 0.5f : 1.0f; });
  // Alpha on the distorted image alone must score as that image pre-blended onto 0.5.
  EXPECT_EQ(mustScore(ref, dist), mustScore(ref, flattened(dist, 0.5f)));
}

TEST(SSIMULACRA2Test, ReferenceAlphaTakesTheLowerOfTwoBackgrounds) {
  const Image ref = withAlpha(scene(40, 40), [](int64_t x, int64_t) { return static_cast<float>(x) / 39; });
  const Image dist = withAlpha(quantised(ref, 12), [](int64_t, int64_t y) { return y < 20 ? 1.0f : 0.7f; });
  const double dark = mustScore(flattened(ref, 0.1f), flattened(dist, 0.1f));
  const double light = mustScore(flattened(ref, 0.9f), flattened(dist, 0.9f));
  // The two backgrounds must differ, or the min check below would prove nothing.
  EXPECT_NE(dark, light);
  EXPECT_EQ(mustScore(ref, dist), std::min(dark, light));
}

TEST(SSIMULACRA2Test, VeryDifferentImagesCanScoreBelowZero) {
  const Image black = makeImage(64, 64, [](int64_t, int64_t, int) { return 0.0f; });
  const Image noise = noisy(makeImage(64, 64, [](int64_t, int64_t, int) { return 0.5f; }), 1.0f, 9);
  EXPECT_LT(mustScore(black, noise), 0.0);
}

TEST(SSIMULACRA2Test, MoreDistortionScoresLower) {
  const Image ref = scene(256, 192);
  double last = 100;
  // Coarser quantising must give a strictly lower score at each step.
  for (int levels : {64, 24, 10, 5}) {
    const double s = mustScore(ref, quantised(ref, levels));
    EXPECT_LT(s, last) << levels;
    last = s;
  }
  EXPECT_GT(mustScore(ref, boxBlurred(ref, 1)), mustScore(ref, boxBlurred(ref, 2)));
}

TEST(SSIMULACRA2Test, ResultDoesNotDependOnTheProcessorCount) {
#ifdef __linux__
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor";
  const Image ref = scene(700, 300);
  const Image dist = noisy(blocky(ref, 8), 0.05f, 3);
  const double many = mustScore(ref, dist);
  cpu_set_t one;
  CPU_ZERO(&one);
  // The process is pinned to the first CPU it is allowed. The full set is restored before
  // comparing, so later tests keep all CPUs.
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &all)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const double single = mustScore(ref, dist);
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  // Exact equality: splitting the work across threads must not change any rounding.
  EXPECT_EQ(single, many);
#else
  GTEST_SKIP() << "no affinity control";
#endif
}

// ---- the whole computation written step by step, unfused ----

struct planes3 {
  int64_t w = 0, h = 0;
  std::vector<float> p[3];
};

planes3 plainLinear(const Image& img, float bg) {
  planes3 out{img.W, img.H, {}};
  const auto n = static_cast<size_t>(img.W * img.H);
  for (auto& p : out.p) p.resize(n);
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < 3; ++c) {
      float v = img.Pix[3 * i + c];
      if (img.Alpha) {
        const float a = (*img.Alpha)[i];
        // v·a + (1−a)·bg through the detail helpers, to round as the fused code does.
        v = detail::fma(v, a, detail::mul(detail::sub(1, a), bg));
      }
      out.p[c][i] = detail::srgbToLinear(v);
    }
  return out;
}

planes3 plainDownsample(const planes3& in) {
  // Odd sizes round up: 15 becomes 8. For ox = 7, both dx values clamp to x = 14, so the last
  // column is counted twice.
  planes3 out{(in.w + 1) / 2, (in.h + 1) / 2, {}};
  for (size_t c = 0; c < 3; ++c) {
    out.p[c].resize(static_cast<size_t>(out.w * out.h));
    for (int64_t oy = 0; oy < out.h; ++oy)
      for (int64_t ox = 0; ox < out.w; ++ox) {
        float sum = 0;
        for (int64_t dy = 0; dy < 2; ++dy)
          for (int64_t dx = 0; dx < 2; ++dx) {
            const int64_t x = std::min(2 * ox + dx, in.w - 1), y = std::min(2 * oy + dy, in.h - 1);
            sum = detail::add(sum, in.p[c][static_cast<size_t>(y * in.w + x)]);
          }
        out.p[c][static_cast<size_t>(oy * out.w + ox)] = detail::mul(sum, 0.25f);
      }
  }
  return out;
}

planes3 plainXyb(const planes3& lin) {
  planes3 out{lin.w, lin.h, {}};
  const auto n = static_cast<size_t>(lin.w * lin.h);
  for (auto& p : out.p) p.resize(n);
  for (size_t i = 0; i < n; ++i)
    detail::xybPixel(lin.p[0][i], lin.p[1][i], lin.p[2][i], detail::negBiasCbrt(), out.p[0][i], out.p[1][i],
                     out.p[2][i]);
  return out;
}

std::vector<float> plainBlur(const std::vector<float>& in, int64_t w, int64_t h) {
  std::vector<float> tmp(in.size()), out(in.size());
  // blurPlane needs a scratch plane, tmp, of the same size.
  detail::gauss().blurPlane(in.data(), tmp.data(), out.data(), w, h);
  return out;
}

std::vector<scaleResult> plainStats(const Image& ref, const Image& dist, float bg) {
  planes3 lin1 = plainLinear(ref, bg), lin2 = plainLinear(dist, bg);
  std::vector<scaleResult> scales;
  for (int s = 0; s < 6; ++s) {
    // The size is checked before halving, so the last scale can be under 8. 8×8 scores at 8×8 and
    // 4×4, then stops.
    if (lin1.w < 8 || lin1.h < 8) break;
    if (s > 0) {
      lin1 = plainDownsample(lin1);
      lin2 = plainDownsample(lin2);
    }
    const planes3 img1 = plainXyb(lin1), img2 = plainXyb(lin2);
    const int64_t w = img1.w, h = img1.h;
    const auto n = static_cast<size_t>(w * h);
    scaleResult r;
    for (size_t c = 0; c < 3; ++c) {
      const std::vector<float>& a = img1.p[c];
      const std::vector<float>& b = img2.p[c];
      std::vector<float> aa(n), bb(n), ab(n);
      for (size_t i = 0; i < n; ++i) {
        aa[i] = detail::mul(a[i], a[i]);
        bb[i] = detail::mul(b[i], b[i]);
        ab[i] = detail::mul(a[i], b[i]);
      }
      const auto s11 = plainBlur(aa, w, h), s22 = plainBlur(bb, w, h), s12 = plainBlur(ab, w, h);
      const auto mu1 = plainBlur(a, w, h), mu2 = plainBlur(b, w, h);
      double sums[6] = {};
      for (size_t i = 0; i < n; ++i) {
        const float m1 = mu1[i], m2 = mu2[i];
        const float d = m1 - m2;
        // 1 − d² is computed in double, then narrowed to float.
        const auto numM = static_cast<float>(1.0 - static_cast<double>(d) * d);
        const float numS = detail::add(0.0009f, 2 * detail::sub(s12[i], detail::mul(m1, m2)));
        const float denS = detail::add(
            detail::add(detail::sub(s22[i], detail::mul(m2, m2)), detail::sub(s11[i], detail::mul(m1, m1))), 0.0009f);
        // The per-pixel SSIM error is clamped at 0 so it never goes negative.
        const double e = std::max(1.0 - static_cast<double>(numM * numS / denS), 0.0);
        // q compares how far dist and ref stray from their blurred means. With |b−m2| = 0.2 and
        // |a−m1| = 0, q = 0.2 goes to art and det stays 0.
        const double q = (std::fabs(b[i] - m2) + 1.0) / (std::fabs(a[i] - m1) + 1.0) - 1.0;
        const double art = std::max(q, 0.0), det = std::max(-q, 0.0);
        sums[0] += e;
        sums[1] += std::pow(e, 4);
        sums[2] += art;
        sums[3] += std::pow(art, 4);
        sums[4] += det;
        sums[5] += std::pow(det, 4);
      }
      const double one = 1.0 / static_cast<double>(n);
      // Even ssim slots hold the mean and odd ones the fourth-root mean of fourth powers. The edge
      // slots hold art's pair, then det's.
      r.ssim[2 * c] = sums[0] * one;
      r.ssim[2 * c + 1] = std::pow(sums[1] * one, 0.25);
      r.edge[4 * c] = sums[2] * one;
      r.edge[4 * c + 1] = std::pow(sums[3] * one, 0.25);
      r.edge[4 * c + 2] = sums[4] * one;
      r.edge[4 * c + 3] = std::pow(sums[5] * one, 0.25);
    }
    scales.push_back(r);
  }
  return scales;
}

TEST(SSIMULACRA2Test, FusedPassesMatchTheStepByStepComputation) {
  struct testCase {
    Image ref, dist;
    float bg;
  };
  const Image a = scene(37, 29, 2);
  const Image b = scene(150, 97, 3);
  const Image c = withAlpha(scene(66, 40, 5), [](int64_t x, int64_t y) { return static_cast<float>((x * y) % 11) / 10; });
  const std::vector<testCase> cases = {
      {a, noisy(a, 0.2f, 1), 0.5f},
      {b, blocky(b, 8), 0.5f},
      {b, boxBlurred(b, 1), 0.5f},
      {c, quantised(c, 8), 0.1f},
      {c, quantised(c, 8), 0.9f},
      {gradient(8, 8), noisy(gradient(8, 8), 0.3f, 2), 0.5f},
  };
  for (const testCase& t : cases) {
    const auto got = detail::scaleStats(t.ref, t.dist, t.bg);
    ASSERT_TRUE(got.has_value());
    const std::vector<scaleResult> want = plainStats(t.ref, t.dist, t.bg);
    ASSERT_EQ(got->size(), want.size());
    for (size_t s = 0; s < want.size(); ++s) {
      // The tolerance is relative, plus a tiny absolute term so that zero values still compare.
      for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR((*got)[s].ssim[i], want[s].ssim[i], 1e-12 * std::fabs(want[s].ssim[i]) + 1e-300)
            << t.ref.W << "x" << t.ref.H << " scale " << s << " ssim " << i;
      for (size_t i = 0; i < 12; ++i)
        EXPECT_NEAR((*got)[s].edge[i], want[s].edge[i], 1e-12 * std::fabs(want[s].edge[i]) + 1e-300)
            << t.ref.W << "x" << t.ref.H << " scale " << s << " edge " << i;
    }
  }
}

// ---- golden scores of drawn images ----
// Recorded from this implementation; they guard against regressions.

TEST(SSIMULACRA2Test, GoldenScores) {
  const Image ref = scene(320, 240);
  const Image grad = gradient(200, 120);
  struct testCase {
    std::string name;
    Image ref, dist;
    double want;
  };
  const std::vector<testCase> cases = {
      {"quantised 32 levels", ref, quantised(ref, 32), 90.9856059902},
      {"quantised 8 levels", ref, quantised(ref, 8), 57.4412834931},
      {"box blur radius 1", ref, boxBlurred(ref, 1), 47.3476193972},
      {"blocks of 8", ref, blocky(ref, 8), -49.5783793370},
      {"blocks of 2", ref, blocky(ref, 2), 79.1535804095},
      {"light noise", ref, noisy(ref, 0.04f, 7), 88.7059966624},
      {"gradient quantised 16 levels", grad, quantised(grad, 16), 41.9625601111},
      {"gradient with noise", grad, noisy(grad, 0.1f, 3), 62.5673811796},
      {"other scene", ref, scene(320, 240, 2), 67.6763304556},
  };
  for (const testCase& c : cases) {
    const double got = mustScore(c.ref, c.dist);
    // Golden values allow 1e-6, unlike the exact hexfloat scores below.
    EXPECT_NEAR(got, c.want, 1e-6) << c.name;
  }
}

}  // namespace
}  // namespace metric

namespace metric {
namespace {

// The same scores to the bit: the vectorised and per-processor versions of
// the hot loops must not move a single rounding. Sizes with odd halvings
// and six scales, with and without alpha.
TEST(SSIMULACRA2Test, ScoresAreExact) {
  const Image odd = scene(333, 257, 4);
  const Image clear =
      withAlpha(scene(129, 67, 6), [](int64_t x, int64_t y) { return static_cast<float>((x + 3 * y) % 7) / 6; });
  struct testCase {
    std::string name;
    Image ref, dist;
    double want;
  };
  const std::vector<testCase> cases = {
      {"odd size with noise", odd, noisy(odd, 0.1f, 5), 0x1.1d7ffb760f0d7p+6},
      {"odd size blurred", odd, boxBlurred(odd, 1), 0x1.4d3134d700536p+5},
      {"alpha quantised", clear, quantised(clear, 8), 0x1.c6e0ba98842f6p+5},
  };
  for (const testCase& c : cases) {
    const double got = mustScore(c.ref, c.dist);
    // hexfloat prints every bit of a score that is off.
    EXPECT_EQ(got, c.want) << c.name << " " << std::hexfloat << got;
  }
}

// A prepared reference gives the lone score to the bit for every distorted
// image it scores, in any order, with and without alpha, also after a
// failed score.
TEST(ReferenceTest, ScoresEqualLoneScores) {
  const Image odd = scene(333, 257, 4);
  const Image clear =
      withAlpha(scene(129, 67, 6), [](int64_t x, int64_t y) { return static_cast<float>((x + 3 * y) % 7) / 6; });
  const Image small = scene(9, 8, 3);
  struct testCase {
    std::string name;
    Image ref;
    std::vector<Image> dists;
  };
  const std::vector<testCase> cases = {
      {"odd size", odd, {noisy(odd, 0.1f, 5), boxBlurred(odd, 1), odd, quantised(odd, 8)}},
      {"alpha", clear, {quantised(clear, 8), noisy(clear, 0.2f, 1), clear}},
      {"opaque against alpha", odd, {withAlpha(odd, [](int64_t x, int64_t) { return static_cast<float>(x % 5) / 4; })}},
      {"two scales", small, {noisy(small, 0.3f, 2), blocky(small, 2)}},
  };
  for (const testCase& c : cases) {
    Reference prepared(c.ref);
    // A failed first score must leave the reference unprepared and the later scores unaffected.
    ASSERT_FALSE(prepared.Score(gradient(8, 9)).has_value()) << c.name;
    for (size_t i = 0; i < c.dists.size(); ++i) {
      const base::Result<double> got = prepared.Score(c.dists[i]);
      ASSERT_TRUE(got.has_value()) << c.name << " " << i;
      EXPECT_EQ(*got, mustScore(c.ref, c.dists[i])) << c.name << " " << i;
    }
  }
}

// A stop ends a score with the cancellation, and a reference keeps
// nothing half made: one stopped while it was being prepared, or while it
// scored, then scores to the bit.
TEST(ReferenceTest, AStopEndsTheScoreAndKeepsNothingHalfMade) {
  const Image odd = scene(333, 257, 4);
  const Image clear =
      withAlpha(scene(129, 67, 6), [](int64_t x, int64_t y) { return static_cast<float>((x + 3 * y) % 7) / 6; });
  std::stop_source stop;
  // The stop is requested before any call, so every token-passing score cancels at its first
  // check.
  stop.request_stop();
  struct testCase {
    std::string name;
    Image ref, dist;
  };
  const std::vector<testCase> cases = {
      {"opaque", odd, noisy(odd, 0.1f, 5)},
      {"alpha", clear, quantised(clear, 8)},
  };
  for (const testCase& c : cases) {
    const base::Result<double> lone = SSIMULACRA2(c.ref, c.dist, stop.get_token());
    ASSERT_FALSE(lone.has_value()) << c.name;
    EXPECT_TRUE(lone.error().Is(base::ErrorKind::kCanceled)) << c.name;
    const double want = mustScore(c.ref, c.dist);
    Reference prepared(c.ref);
    // The first stopped call meets an unprepared reference. The successful Score after it prepares
    // it, so the second stopped call happens while scoring a prepared reference.
    for (const char* when : {"while being prepared", "while scoring"}) {
      const base::Result<double> stopped = prepared.Score(c.dist, stop.get_token());
      ASSERT_FALSE(stopped.has_value()) << c.name << " " << when;
      EXPECT_TRUE(stopped.error().Is(base::ErrorKind::kCanceled)) << c.name << " " << when;
      const base::Result<double> got = prepared.Score(c.dist);
      ASSERT_TRUE(got.has_value()) << c.name << " " << when;
      EXPECT_EQ(*got, want) << c.name << " " << when;
    }
  }
}

}  // namespace
}  // namespace metric
