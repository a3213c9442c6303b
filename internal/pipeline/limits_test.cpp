#include <fmt/format.h>

#include <stop_token>

#include "pipeline/detail.h"
#include "pipeline/testing.h"

namespace pipeline {
namespace {

using test::Lossy;
using test::Must;
using test::PipelineTest;

// Settings for the format at its fastest, so that big flat images encode
// in well under a second.
settings::Settings fastest(const char* format) {
  settings::Settings s = Lossy(format);
  s.PNG.Compression = 1;
  s.WebP.Effort = 0;
  s.AVIF.Effort = 0;
  s.JXL.Effort = 1;
  return s;
}

// The format table's size limits are those of the libraries we build
// against: an image at each bound encodes, one pixel beyond it the encoder
// itself refuses.
TEST_F(PipelineTest, EncoderSizeLimitsAreTheLibraries) {
  struct Case {
    const char* format;
    int w, h;
    bool fits;
  };
  const Case cases[] = {
      {"jpeg", 65500, 8, true},  {"jpeg", 65501, 8, false}, {"jpeg", 8, 65501, false},
      {"webp", 16383, 8, true},  {"webp", 16384, 8, false}, {"webp", 8, 16384, false},
      {"avif", 16384, 8, true},  {"avif", 16385, 8, false}, {"avif", 8, 8704, true},
      {"avif", 8, 8705, false},  {"avif", 16384, 2176, true}, {"avif", 16384, 2177, false},
      {"avif", 2177, 16384, false},
      // No bound of their own below the others'.
      {"png", 65501, 8, true},   {"png", 8, 65501, true},   {"jxl", 65501, 8, true},
      {"jxl", 8, 65501, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}x{}", c.format, c.w, c.h));
    vips::Image img = vips::test::Flat(c.w, c.h);
    auto encoded = detail::encode(img, c.format, fastest(c.format));
    EXPECT_EQ(encoded.has_value(), c.fits) << (encoded ? "" : encoded.error().Message());
    EXPECT_EQ(CheckOutputSize(fastest(c.format), c.format, c.w, c.h).has_value(), c.fits);
  }
}

const std::string kWebPLossy = "(the limit is 16383 × 16383 and 100000000 pixels in lossy mode)";

// A plan beyond the encoder's limit, or beyond the pixels any output may
// have, fails before the input is decoded (this input would fail its
// decode), with the size and the limit.
TEST_F(PipelineTest, RefusesAPlanTheEncoderCannotWrite) {
  auto cut = test::PatternJPEG(64, 64);
  cut.resize(cut.size() * 2 / 5);
  struct Case {
    const char* format;
    const char* mode;
    settings::Resize r;
    std::string err;
  };
  const Case cases[] = {
      {"webp", "lossy", {"exact", 16384, 8, true},
       "output too large for WebP: 16384 × 8 pixels " + kWebPLossy},
      {"webp", "lossless", {"exact", 16384, 8, true},
       "output too large for WebP: 16384 × 8 pixels (the limit is 16383 × 16383)"},
      {"webp", "lossy", {"exact", 60000, 60000, true},
       "output too large for WebP: 60000 × 60000 pixels " + kWebPLossy},
      // Its sides fit, its blocks' modes would not.
      {"webp", "lossy", {"exact", 16383, 16383, true},
       "output too large for WebP: 16383 × 16383 pixels " + kWebPLossy},
      {"webp", "lossy", {"fill", 10001, 10000, true},
       "output too large for WebP: 10001 × 10000 pixels " + kWebPLossy},
      {"jpeg", "lossy", {"fill", 65501, 16, true},
       "output too large for JPEG: 65501 × 16 pixels (the limit is 65500 × 65500)"},
      {"avif", "lossy", {"fit", 6000, 6000, true},
       "output too large for AVIF: 6000 × 6000 pixels (the limit is 16384 × 8704 and 35651584 "
       "pixels)"},
      // Formats without a bound of their own below it share the inputs'.
      {"png", "lossless", {"exact", 30000, 30000, true},
       "output too large: 30000 × 30000 pixels (the limit is 268 megapixels)"},
      {"keep", "lossy", {"exact", 30000, 30000, true},
       "output too large: 30000 × 30000 pixels (the limit is 268 megapixels)"},
      {"jxl", "lossless", {"fill", 16384, 16384, true},
       "output too large: 16384 × 16384 pixels (the limit is 268 megapixels)"},
      {"jpeg", "lossy", {"exact", 65500, 4098, true},
       "output too large: 65500 × 4098 pixels (the limit is 268 megapixels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto s = Lossy(c.format);
    s.Mode = c.mode;
    s.Resize = c.r;
    for (const auto& input : {test::PatternPNG(16, 16), cut}) {
      auto r = Process({}, input, s, {});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// A prepared image made for another format (the browser UI shares them) is
// checked again before it is encoded.
TEST_F(PipelineTest, RefusesToEncodeAnImageTheEncoderCannotWrite) {
  auto s = Lossy("png");
  s.Resize = {"exact", 16384, 8, true};
  auto p = Must(Prepare({}, test::PatternPNG(16, 16), s));
  auto r = Encode({}, p, Lossy("webp"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "output too large for WebP: 16384 × 8 pixels " + kWebPLossy);
  EXPECT_TRUE(Encode({}, p, Lossy("png"), {}).has_value());
}

// Only settings that give every image the same size are refused before the
// files are read; the others are left to each file's plan.
TEST(CheckFixedOutputSize, OnlySizesTheSettingsFix) {
  struct Case {
    settings::Resize r;
    std::vector<std::string> formats;
    std::string err;  // empty: passes
  };
  const std::string webp = "output too large for WebP: 60000 × 60000 pixels " + kWebPLossy;
  const Case cases[] = {
      {{"exact", 60000, 60000, true}, {"webp"}, webp},
      {{"fill", 12000, 12000, true}, {"jpeg", "png", "webp"},
       "output too large for WebP: 12000 × 12000 pixels " + kWebPLossy},
      {{"exact", 60000, 60000, true}, {"png", "jxl"},
       "output too large: 60000 × 60000 pixels (the limit is 268 megapixels)"},
      {{"fill", 60000, 60000, true}, {"jpeg", "png", "webp"},
       "output too large: 60000 × 60000 pixels (the limit is 268 megapixels)"},
      {{"exact", 16383, 16383, true}, {"png", "jxl"}, ""},
      // Lossy WebP at its bound and one pixel row beyond it.
      {{"exact", 10000, 10000, true}, {"webp"}, ""},
      {{"exact", 10000, 10001, true}, {"webp"},
       "output too large for WebP: 10000 × 10001 pixels " + kWebPLossy},
      // Smaller images keep their size, or the box is only an upper bound.
      {{"exact", 60000, 60000, false}, {"webp"}, ""},
      {{"fill", 60000, 60000, false}, {"webp"}, ""},
      {{"fit", 60000, 60000, true}, {"webp"}, ""},
      {{"none", 0, 0, false}, {"webp"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}x{} upscale {}", c.r.Fit, c.r.Width, c.r.Height, c.r.Upscale));
    settings::Settings s = Lossy();
    s.Resize = c.r;
    auto r = CheckFixedOutputSize(s, c.formats);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // Lossless WebP keeps every size its sides allow.
  settings::Settings lossless = test::Lossless("webp");
  lossless.Resize = {"exact", 16383, 16383, true};
  auto r = CheckFixedOutputSize(lossless, {"webp"});
  EXPECT_TRUE(r.has_value()) << r.error().Message();
}

}  // namespace
}  // namespace pipeline
