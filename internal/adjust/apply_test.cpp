/*
 * Tests Apply through its public result, using small hand-built images and a test-only copy of the
 * sRGB decoding. The tests check several things: the plan's block path must match its per-pixel
 * path bit for bit, identity settings must round-trip samples, grey images become colour only when
 * something colours them, and 16-bit depth and alpha are kept. They also check cancellation and
 * parameter errors, bad image shapes, and that concurrent calls give the same output as a single
 * call.
 */
#include "adjust/apply.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adjust/luts.h"
#include "adjust/plan.h"

namespace adjust {
namespace {

// No size check is made here, so the bad-image cases can pair a buffer with a shape it does not
// fit.
Image image8(int64_t w, int64_t h, int64_t bands, std::vector<uint8_t> pix) {
  Image im;
  im.W = w;
  im.H = h;
  im.Bands = bands;
  im.Pix8 = std::move(pix);
  return im;
}

Image image16(int64_t w, int64_t h, int64_t bands, std::vector<uint16_t> pix) {
  Image im;
  im.W = w;
  im.H = h;
  im.Bands = bands;
  im.Pix16 = std::move(pix);
  return im;
}

// A w x h RGB(A) picture with gradients and some saturated patches.
Image picture8(int64_t w, int64_t h, int64_t bands) {
  std::vector<uint8_t> pix(static_cast<size_t>(w * h * bands));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = pix.data() + (y * w + x) * bands;
      // The max with 1 keeps a width or height of 1 from dividing by zero. Red ramps across x,
      // green ramps down y, and blue and alpha are modular patterns.
      p[0] = static_cast<uint8_t>(x * 255 / std::max<int64_t>(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max<int64_t>(1, h - 1));
      p[2] = static_cast<uint8_t>((x * 7 + y * 13) % 256);
      if (bands == 4) p[3] = static_cast<uint8_t>((x * 31 + y) % 256);
    }
  }
  return image8(w, h, bands, std::move(pix));
}

// On failure this records a test failure and returns an empty Image, so the caller's later checks
// still run.
Image mustApply(const Image& in, const Params& p) {
  auto out = Apply({}, in, p);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : Image{};
}

double luminance8(const uint8_t* p) {
  auto lin = [](uint8_t v) { return detail::srgbToLinear(v / 255.0); };
  // Relative luminance from linearised channels with the usual Rec. 709 weights, used to compare
  // brightness across a colour change.
  return 0.2126 * lin(p[0]) + 0.7152 * lin(p[1]) + 0.0722 * lin(p[2]);
}

Params everything() {
  Params p{.Temperature = 25, .Tint = -10, .Exposure = 0.5, .Contrast = 30,
           .Highlights = -40, .Shadows = 35, .Vibrance = 20, .Saturation = 15};
  p.Curves = Curves{.RGB = {{0, 0}, {128, 140}, {255, 255}}, .B = {{0, 10}, {255, 245}}};
  return p;
}

// The block form of the per-pixel steps gives exactly the pixel-by-pixel
// results.
TEST(ApplyTest, BlockStepsMatchThePixelSteps) {
  // Each case pushes different steps toward their extremes, and the first case also adds curves.
  const Params cases[] = {
      everything(),
      Params{.Exposure = 2.5, .Vibrance = -60},
      Params{.Contrast = -80, .Saturation = 100},
      Params{.Highlights = 90, .Shadows = -70, .Vibrance = 100},
  };
  auto px = [](int64_t x, int64_t y) {
    const auto v = static_cast<float>((x * 13 + y * 7) % 101) / 100.0f;
    return detail::rgb{v, 1.0f - v, v * v};
  };
  const detail::guide g = detail::buildGuide(200, 3, px);
  for (const Params& p : cases) {
    const detail::plan pl = detail::newPlan(p, false);
    detail::guideRow row;
    g.row(1, &row);
    uint32_t seed = 7;
    for (int block = 0; block < 3; ++block) {
      detail::pixelBlock k{};
      detail::rgb in[detail::pixelBlock::kSize];
      // The last block is short (13 lanes), which covers the partial-block path used at the end of
      // a row.
      const int n = block == 2 ? 13 : detail::pixelBlock::kSize;
      for (int i = 0; i < n; ++i) {
        auto next = [&] {
          // A fixed-seed linear congruential generator, so every run sees the same inputs. The top
          // 24 bits divided by 2^24 give a value in [0, 1), which is then scaled to [0, 2.5) so
          // that inputs above 1 are tested too.
          seed = seed * 1664525u + 1013904223u;
          return static_cast<float>(seed >> 8) / 16777216.0f * 2.5f;  // 0 .. 2.5
        };
        // Some lanes get a zero blue channel, and every 17th lane is fully black; lane 0 is both.
        in[i] = {next(), next(), i % 9 == 0 ? 0.0f : next()};
        if (i % 17 == 0) in[i] = {0, 0, 0};
        k.r[i] = in[i].r;
        k.g[i] = in[i].g;
        k.b[i] = in[i].b;
      }
      // Each block starts at a different guide column, so the position-dependent part of the step
      // is compared at several x.
      const int64_t x0 = block * 64;
      pl.pixels(k, n, &g, row, x0);
      for (int i = 0; i < n; ++i) {
        const detail::rgb want = pl.pixel(in[i].r, in[i].g, in[i].b, &g, row, x0 + i);
        // Exact float equality: the block path must do the same operations in the same order as
        // pixel().
        ASSERT_EQ(k.r[i], want.r) << i;
        ASSERT_EQ(k.g[i], want.g) << i;
        ASSERT_EQ(k.b[i], want.b) << i;
      }
    }
  }
}

TEST(ApplyTest, ExposureThreeTurnsMidGreyWhite) {
  const Image out = mustApply(image8(1, 1, 3, {118, 118, 118}), Params{.Exposure = 3});
  EXPECT_EQ(out.Pix8, (std::vector<uint8_t>{255, 255, 255}));
  // Any pixel whose new luminance reaches 1 is white, whatever its colour.
  const Image red = mustApply(image8(1, 1, 3, {255, 40, 40}), Params{.Exposure = 3});
  EXPECT_EQ(red.Pix8, (std::vector<uint8_t>{255, 255, 255}));
}

TEST(ApplyTest, IdentityLeavesEightBitPixelsUnchanged) {
  std::vector<uint8_t> pix;
  for (int v = 0; v < 256; ++v) {
    // 256 pixels of 4 bands fill a 16x16 image. Red and green each take every byte value once, and
    // so does blue, because multiplying by the odd number 7 is a bijection modulo 256.
    pix.insert(pix.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v),
                           static_cast<uint8_t>(v * 7 % 256), static_cast<uint8_t>(v)});
  }
  const Image in = image8(16, 16, 4, pix);
  EXPECT_EQ(mustApply(in, Params{}).Pix8, in.Pix8);
  Params identityCurves;
  identityCurves.Curves = Curves{.RGB = {{0, 0}, {255, 255}}};
  // A crop that would change the size still leaves the output the same size as the input.
  identityCurves.Crop = Crop{0.5, 0.5, 0.5, 0.5};  // the crop plays no part here
  EXPECT_EQ(mustApply(in, identityCurves).Pix8, in.Pix8);
}

TEST(ApplyTest, IdentityLeavesSixteenBitPixelsUnchanged) {
  std::vector<uint16_t> pix(65536);
  // Every 16-bit value appears once in a 256x256 grey image.
  for (int v = 0; v < 65536; ++v) pix[v] = static_cast<uint16_t>(v);
  const Image in = image16(256, 256, 1, pix);
  const Image out = mustApply(in, Params{});
  ASSERT_EQ(out.Pix16.size(), pix.size());
  int off = 0;
  for (int v = 0; v < 65536; ++v) off = std::max(off, std::abs(out.Pix16[v] - v));
  EXPECT_LE(off, 1) << "16-bit samples round-trip through the tables within one step";
  // A 16-bit input yields only 16-bit output.
  EXPECT_TRUE(out.Pix8.empty());
}

TEST(ApplyTest, GreyBecomesColourOnlyWhenColourised) {
  const Image grey = image8(2, 1, 1, {60, 200});
  const Image warm = mustApply(grey, Params{.Temperature = 20});
  EXPECT_EQ(warm.Bands, 3);
  ASSERT_EQ(warm.Pix8.size(), 6u);
  // A colour change turns a one-band image into three bands.
  EXPECT_GT(warm.Pix8[0], warm.Pix8[2]) << "warmer: red above blue";

  const Image greyAlpha = image8(2, 1, 2, {60, 7, 200, 250});
  const Image warmAlpha = mustApply(greyAlpha, Params{.Temperature = 20});
  EXPECT_EQ(warmAlpha.Bands, 4);
  ASSERT_EQ(warmAlpha.Pix8.size(), 8u);
  // Alpha is copied into the last of four bands. The first channel matches the alpha-free result,
  // so alpha does not feed into the colour.
  EXPECT_EQ(warmAlpha.Pix8[3], 7);
  EXPECT_EQ(warmAlpha.Pix8[7], 250);
  EXPECT_EQ(warmAlpha.Pix8[0], warm.Pix8[0]);

  const Image brighter = mustApply(greyAlpha, Params{.Exposure = 1});
  // Exposure alone keeps a grey-alpha image at two bands.
  EXPECT_EQ(brighter.Bands, 2);
  EXPECT_GT(brighter.Pix8[0], 60);
  EXPECT_EQ(brighter.Pix8[1], 7);

  Params master;
  master.Curves = Curves{.RGB = {{0, 0}, {128, 180}, {255, 255}}};
  // A master curve keeps grey as grey, but a red-only curve widens it to RGB and leaves green and
  // blue at their input value.
  EXPECT_EQ(mustApply(grey, master).Bands, 1);
  Params red;
  red.Curves = Curves{.R = {{0, 0}, {128, 180}, {255, 255}}};
  const Image reddish = mustApply(grey, red);
  EXPECT_EQ(reddish.Bands, 3);
  EXPECT_GT(reddish.Pix8[0], reddish.Pix8[1]);
  EXPECT_EQ(reddish.Pix8[1], 60);
  EXPECT_EQ(reddish.Pix8[2], 60);
}

TEST(ApplyTest, SixteenBitStaysSixteenBitAndKeepsAlphaBits) {
  const Image in = image16(2, 1, 4, {1000, 30000, 50000, 12345, 65535, 0, 32768, 1});
  for (const Params& p : {Params{.Saturation = 40}, everything()}) {
    const Image out = mustApply(in, p);
    ASSERT_EQ(out.Pix16.size(), 8u);
    EXPECT_TRUE(out.Pix8.empty());
    EXPECT_EQ(out.Bands, 4);
    // The alpha samples, including values an 8-bit path would lose, come back bit for bit.
    EXPECT_EQ(out.Pix16[3], 12345);
    EXPECT_EQ(out.Pix16[7], 1);
  }
  // Fine steps survive: an 8-bit image could not tell these apart.
  const Image fine = mustApply(image16(2, 1, 1, {30000, 30001}), Params{.Exposure = 0.25});
  // Neighbouring 16-bit samples still differ after the exposure change.
  EXPECT_NE(fine.Pix16[0], fine.Pix16[1]);
}

TEST(ApplyTest, BlackBecomesTheNeutralGreyOfItsLuminance) {
  const Image black = image8(1, 1, 3, {0, 0, 0});
  // Pure black stays black under strong saturation and vibrance.
  EXPECT_EQ(mustApply(black, Params{.Vibrance = 50, .Saturation = 100}).Pix8,
            (std::vector<uint8_t>{0, 0, 0}));
  // Next to a brighter pixel the lifted base brings black up: it comes out as
  // a neutral grey although the temperature colours the other pixel.
  const Image pair = image8(2, 1, 3, {0, 0, 0, 118, 118, 118});
  const Image lifted = mustApply(pair, Params{.Temperature = 50, .Shadows = 100});
  EXPECT_GT(lifted.Pix8[0], 0);
  // The warm pixel has red above blue, while the lifted black has three equal channels.
  EXPECT_GT(lifted.Pix8[3], lifted.Pix8[5]);
  EXPECT_EQ(lifted.Pix8[0], lifted.Pix8[1]);
  EXPECT_EQ(lifted.Pix8[1], lifted.Pix8[2]);
}

TEST(ApplyTest, SaturationMinusHundredMakesGrey) {
  const Image out = mustApply(picture8(40, 30, 3), Params{.Saturation = -100});
  for (size_t i = 0; i < out.Pix8.size(); i += 3) {
    ASSERT_EQ(out.Pix8[i], out.Pix8[i + 1]) << i;
    ASSERT_EQ(out.Pix8[i], out.Pix8[i + 2]) << i;
  }
}

TEST(ApplyTest, GamutCompressionKeepsLuminance) {
  const Image in = image8(1, 1, 3, {230, 60, 30});
  const Image out = mustApply(in, Params{.Saturation = 100});
  const uint8_t* p = out.Pix8.data();
  // Saturation 100 on an already vivid colour must push one channel to its limit. Luminance must
  // stay within 0.004 of the input, so the colour is pulled back toward grey rather than clipped
  // channel by channel.
  EXPECT_TRUE(p[0] == 255 || p[2] == 0) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
  EXPECT_NEAR(luminance8(p), luminance8(in.Pix8.data()), 0.004);
}

TEST(ApplyTest, ShadowsAndHighlightsWorkOnTheirOwnEnds) {
  std::vector<uint8_t> pix;
  // 32 dark pixels followed by 32 bright ones. The checks at x = 5 and x = 60 sit well inside each
  // half.
  for (int x = 0; x < 64; ++x) pix.push_back(x < 32 ? 30 : 225);
  const Image in = image8(64, 1, 1, pix);
  const Image shadows = mustApply(in, Params{.Shadows = 60});
  EXPECT_GT(shadows.Pix8[5], 30);
  EXPECT_EQ(shadows.Pix8[60], 225);
  const Image recover = mustApply(in, Params{.Highlights = -60});
  EXPECT_EQ(recover.Pix8[5], 30);
  EXPECT_LT(recover.Pix8[60], 225) << "negative highlights recover the bright end";
  const Image brighter = mustApply(in, Params{.Highlights = 60});
  EXPECT_GT(brighter.Pix8[60], 225);
}

TEST(ApplyTest, MasterCurveAlone) {
  std::vector<uint8_t> pix(256);
  for (int v = 0; v < 256; ++v) pix[v] = static_cast<uint8_t>(v);
  Params p;
  // Two control points make a straight line that halves every value, so each output must lie
  // within one step of v / 2.
  p.Curves = Curves{.RGB = {{0, 0}, {255, 127.5}}};
  const Image out = mustApply(image8(256, 1, 1, pix), p);
  for (int v = 0; v < 256; ++v) ASSERT_NEAR(out.Pix8[v], v / 2.0, 1.0) << v;
}

TEST(ApplyTest, OnePixelWithEverything) {
  const Image out = mustApply(image8(1, 1, 4, {10, 200, 90, 77}), everything());
  ASSERT_EQ(out.Pix8.size(), 4u);
  EXPECT_EQ(out.Pix8[3], 77);
}

TEST(ApplyTest, CancelledSignalReturnsTheCancellation) {
  std::stop_source stop;
  // Stop is requested before the call, so whatever work is done, the cancellation is the result.
  stop.request_stop();
  const Image in = picture8(64, 48, 3);
  for (const Params& p : {Params{.Shadows = 30}, Params{.Exposure = 1}}) {
    auto out = Apply(stop.get_token(), in, p);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(base::ErrorKind::kCanceled));
    EXPECT_EQ(out.error().Message(), "context canceled");
  }
  // Invalid parameters are reported before anything else.
  auto bad = Apply(stop.get_token(), in, Params{.Tint = 101});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "adjust: tint must be between -100 and 100");
}

TEST(ApplyTest, BadImages) {
  struct Case {
    Image in;
    const char* want;
  };
  const Case cases[] = {
      {image8(2, 2, 5, std::vector<uint8_t>(20)), "adjust: unsupported image (2x2, 5 bands)"},
      {image8(0, 2, 3, {}), "adjust: unsupported image (0x2, 3 bands)"},
      {image8(2, -1, 3, {}), "adjust: unsupported image (2x-1, 3 bands)"},
      {image8(2, 2, 3, std::vector<uint8_t>(11)), "adjust: pixel buffer does not match the image size"},
      {image16(2, 2, 2, std::vector<uint16_t>(9)), "adjust: pixel buffer does not match the image size"},
      {image8(int64_t{1} << 40, int64_t{1} << 40, 4, std::vector<uint8_t>(4)),
       "adjust: pixel buffer does not match the image size"},
  };
  for (const Case& c : cases) {
    auto out = Apply({}, c.in, Params{});
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().Message(), c.want);
  }
}

TEST(ApplyTest, ConcurrentCallsAgreeWithASingleCall) {
  // 97x61 is not a whole number of blocks or row chunks, so partial blocks and uneven worker
  // splits are part of the comparison.
  const Image in = picture8(97, 61, 4);
  const Params p = everything();
  const Image want = mustApply(in, p);
  EXPECT_EQ(mustApply(in, p).Pix8, want.Pix8) << "deterministic";
  std::vector<Image> got(4);
  {
    std::vector<std::jthread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = mustApply(in, p); });
  }
  for (const Image& g : got) EXPECT_EQ(g.Pix8, want.Pix8);
  // The parameters do change the pixels, so equal outputs are not just copies of the input.
  EXPECT_NE(want.Pix8, in.Pix8);
}

}  // namespace
}  // namespace adjust
