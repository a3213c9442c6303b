#include <gtest/gtest.h>

#include <fmt/format.h>
#include <spng.h>

#include <algorithm>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>

#include "pngenc/chunks_testing.h"
#include "pngenc/pngenc.h"

namespace pngenc {
namespace {

// Decodes with libspng to check what was written.
std::vector<uint8_t> decode(const std::vector<uint8_t>& png, int bands, spng_ihdr* ihdr) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_get_ihdr(ctx, ihdr);
  size_t size = 0;
  int fmt = bands == 4 ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  spng_decoded_image_size(ctx, fmt, &size);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(spng_decode_image(ctx, out.data(), out.size(), fmt, 0), 0);
  spng_ctx_free(ctx);
  return out;
}

TEST(PngEnc, RoundTripsBothSpeedsAndLayouts) {
  for (int bands : {3, 4}) {
    for (Speed speed : {Speed::kDefault, Speed::kFastest}) {
      std::vector<uint8_t> pix(5 * 3 * static_cast<size_t>(bands));
      for (size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<uint8_t>(i * 37);
      auto png = Encode(pix, 5, 3, bands, speed);
      ASSERT_TRUE(png) << png.error().Message();
      spng_ihdr ihdr{};
      EXPECT_EQ(decode(*png, bands, &ihdr), pix);
      EXPECT_EQ(ihdr.width, 5u);
      EXPECT_EQ(ihdr.height, 3u);
    }
  }
}

// Decodes with libspng in the PNG's own layout (16-bit samples in the
// machine's order), with the embedded profile when there is one.
struct decoded {
  spng_ihdr ihdr{};
  std::vector<uint8_t> pix;
  std::vector<uint8_t> icc;
};
decoded decodeAsIs(const std::vector<uint8_t>& png) {
  decoded d;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  EXPECT_EQ(spng_get_ihdr(ctx, &d.ihdr), 0);
  size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size), 0);
  d.pix.resize(size);
  EXPECT_EQ(spng_decode_image(ctx, d.pix.data(), d.pix.size(), SPNG_FMT_PNG, 0), 0);
  spng_iccp iccp{};
  if (spng_get_iccp(ctx, &iccp) == 0) {
    d.icc.assign(iccp.profile, iccp.profile + iccp.profile_len);
  }
  spng_ctx_free(ctx);
  return d;
}

// Samples with edges, runs and noise, so that every filter difference and
// every byte of a 16-bit sample matters.
std::vector<uint8_t> samples(size_t n) {
  std::vector<uint8_t> pix(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    pix[i] = (i / 97) % 3 == 0 ? static_cast<uint8_t>(i / 7) : static_cast<uint8_t>(x >> 16);
  }
  return pix;
}

// Every layout, in images small enough for one worker and tall enough for
// several, decodes to the very samples given.
TEST(PngEnc, FastRoundTripsEveryLayout) {
  constexpr uint8_t kColourType[] = {0, 0, 4, 2, 6};
  for (int bands = 1; bands <= 4; ++bands) {
    for (int depth : {8, 16}) {
      for (auto [w, h] : {std::pair<int64_t, int64_t>{1, 1}, {7, 3}, {301, 1500}}) {
        const auto pix = samples(static_cast<size_t>(w * h * bands * depth / 8));
        auto png = EncodeFast({.Pix = pix, .Width = w, .Height = h, .Bands = bands, .Depth = depth});
        ASSERT_TRUE(png) << png.error().Message();
        const decoded d = decodeAsIs(*png);
        const std::string what = fmt::format("{} bands, {} bits, {} x {}", bands, depth, w, h);
        EXPECT_EQ(d.ihdr.width, w) << what;
        EXPECT_EQ(d.ihdr.height, h) << what;
        EXPECT_EQ(d.ihdr.bit_depth, depth) << what;
        EXPECT_EQ(d.ihdr.color_type, kColourType[bands]) << what;
        EXPECT_TRUE(d.pix == pix) << what;
        EXPECT_TRUE(d.icc.empty()) << what;
      }
    }
  }
}

// A stand-in profile of the given colour space: 3000 bytes whose header
// names the space at bytes 16 to 19.
std::vector<uint8_t> profileOf(std::string_view space) {
  auto icc = samples(3000);
  std::copy(space.begin(), space.end(), icc.begin() + 16);
  return icc;
}

TEST(PngEnc, FastEmbedsTheProfile) {
  const auto pix = samples(5 * 4 * 3);
  const auto icc = profileOf("RGB ");
  auto png = EncodeFast({.Pix = pix, .Width = 5, .Height = 4, .Bands = 3, .ICC = icc});
  ASSERT_TRUE(png) << png.error().Message();
  const decoded d = decodeAsIs(*png);
  EXPECT_TRUE(d.pix == pix);
  EXPECT_TRUE(d.icc == icc);
}

// A profile goes in only when its colour space is the pixels': grey takes
// a GRAY profile, colour an RGB one. Any other would make an invalid PNG.
TEST(PngEnc, FastEmbedsOnlyAProfileOfThePixelsSpace) {
  struct Case {
    int bands;
    std::string_view space;
    bool embedded;
  };
  const Case cases[] = {
      {1, "GRAY", true},  {2, "GRAY", true},  {3, "GRAY", false}, {4, "GRAY", false},
      {1, "RGB ", false}, {2, "RGB ", false}, {3, "RGB ", true},  {4, "RGB ", true},
      {1, "CMYK", false}, {3, "CMYK", false}, {3, "Lab ", false},
  };
  for (const Case& c : cases) {
    for (int depth : {8, 16}) {
      SCOPED_TRACE(fmt::format("{} bands, {} bits, profile '{}'", c.bands, depth, c.space));
      const auto pix = samples(static_cast<size_t>(6 * 5 * c.bands * depth / 8));
      const auto icc = profileOf(c.space);
      auto png = EncodeFast(
          {.Pix = pix, .Width = 6, .Height = 5, .Bands = c.bands, .Depth = depth, .ICC = icc});
      ASSERT_TRUE(png) << png.error().Message();
      EXPECT_EQ(testing::HasChunk(*png, "iCCP"), c.embedded);
      const decoded d = decodeAsIs(*png);
      EXPECT_TRUE(d.pix == pix);
      EXPECT_TRUE(d.icc == (c.embedded ? icc : std::vector<uint8_t>{}));
    }
  }
  // Too short to name a colour space.
  const auto pix = samples(6 * 5 * 3);
  const std::vector<uint8_t> stub(19, 'x');
  auto png = EncodeFast({.Pix = pix, .Width = 6, .Height = 5, .Bands = 3, .ICC = stub});
  ASSERT_TRUE(png) << png.error().Message();
  EXPECT_FALSE(testing::HasChunk(*png, "iCCP"));
}

TEST(PngEnc, FastRefusesWrongLayout) {
  const std::vector<uint8_t> pix(24);
  for (Image img : {Image{.Pix = pix, .Width = 2, .Height = 2, .Bands = 5},
                    Image{.Pix = pix, .Width = 2, .Height = 2, .Bands = 0},
                    Image{.Pix = pix, .Width = 2, .Height = 2, .Bands = 3, .Depth = 12},
                    Image{.Pix = pix, .Width = 2, .Height = 2, .Bands = 4, .Depth = 16},
                    Image{.Pix = pix, .Width = 0, .Height = 2, .Bands = 3},
                    Image{.Pix = pix, .Width = 4, .Height = 3, .Bands = 3}}) {
    auto png = EncodeFast(img);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().Message(), "png encode: invalid image layout");
  }
}

TEST(PngEnc, FastEndsOnAStop) {
  // Large enough for several runs of several batches each.
  const auto pix = samples(1024 * 1024 * 3);
  std::stop_source stop;
  ASSERT_TRUE(EncodeFast({.Pix = pix, .Width = 1024, .Height = 1024, .Bands = 3}, stop.get_token()));
  stop.request_stop();
  auto png = EncodeFast({.Pix = pix, .Width = 1024, .Height = 1024, .Bands = 3}, stop.get_token());
  ASSERT_FALSE(png);
  EXPECT_TRUE(png.error().Is(base::ErrorKind::kCanceled)) << png.error().Message();
}

TEST(PngEnc, RefusesWrongLayout) {
  std::vector<uint8_t> pix(10);
  EXPECT_FALSE(Encode(pix, 2, 2, 3, Speed::kDefault));
  EXPECT_FALSE(Encode(pix, 0, 2, 3, Speed::kDefault));
  EXPECT_FALSE(Encode(pix, 2, 2, 2, Speed::kDefault));
}

}  // namespace
}  // namespace pngenc
