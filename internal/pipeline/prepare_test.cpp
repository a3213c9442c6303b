/*
 * Checks the preparation stage against fixed tables and real encoded images. The tables cover
 * PlanResize sizes, decodeReduction choices and the loader-to-format map. Prepare is run on each
 * input format, an oriented JPEG, fill and user crops, refused inputs, cancellation and colour
 * conversion. The EstimateMemory tests check its formula with worked byte counts, check the
 * encoder need and scoring extra added on top, and check that the estimate bounds the peak
 * resident memory measured during Process.
 */
#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <stop_token>
#include <string>

#include "base/memory.h"
#include "base/resident_testing.h"
#include "metric/metric.h"
#include "pipeline/detail.h"
#include "pipeline/testing.h"

namespace pipeline {
namespace {

using test::Lossy;
using test::Must;
using test::PipelineTest;

// Builds a resize box in the field order fit, width, height, upscale; upscale stays off unless
// asked.
settings::Resize box(const char* fit, int64_t w, int64_t h, bool upscale = false) {
  return settings::Resize{fit, w, h, upscale};
}

TEST(PlanResize, Table) {
  // want lists Resize, ScaledW, ScaledH, Crop, CropW, CropH. Fill 4000 × 3000 into 800 × 800
  // scales by 0.2667 to 1067 × 800 and crops. Fill 500 × 1000 into 800 × 600 without upscale only
  // crops, to 500 × 600. Exact without upscale leaves 1000 × 500 alone because its height is short
  // of 600. Fit with height 0 ignores that side, so with upscale 1000 × 800 scales by 1.92 to 1920
  // × 1536. None changes nothing.
  struct Case {
    int64_t w, h;
    settings::Resize r;
    Plan want;
  } cases[] = {
      {4000, 3000, box("fit", 800, 800), {true, 800, 600, false, 800, 600}},
      {4000, 3000, box("fill", 800, 800), {true, 1067, 800, true, 800, 800}},
      {500, 1000, box("fill", 800, 600), {false, 500, 1000, true, 500, 600}},
      {640, 480, box("exact", 800, 600), {false, 640, 480, false, 640, 480}},
      {1000, 500, box("exact", 800, 600), {false, 1000, 500, false, 1000, 500}},
      {640, 480, box("exact", 800, 600, true), {true, 800, 600, false, 800, 600}},
      {1000, 500, box("exact", 800, 600, true), {true, 800, 600, false, 800, 600}},
      {1600, 800, box("exact", 800, 600), {true, 800, 600, false, 800, 600}},
      {1000, 800, box("fit", 1920, 0), {false, 1000, 800, false, 1000, 800}},
      {1000, 800, box("fit", 1920, 0, true), {true, 1920, 1536, false, 1920, 1536}},
      {1000, 800, box("none", 10, 10), {false, 1000, 800, false, 1000, 800}},
      // Rounding never gives 0, and a box side clamps a rounded-up side.
      {10000, 1, box("fit", 100, 100), {true, 100, 1, false, 100, 1}},
      {3, 3, box("fit", 2, 2), {true, 2, 2, false, 2, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlanResize(c.w, c.h, c.r), c.want) << c.w << "x" << c.h << " " << c.r.Fit << " "
                                                 << c.r.Width << "x" << c.r.Height;
  }
}

TEST(DecodeReduction, ByLoader) {
  // Fitting 4000 × 3000 into 800 × 800 plans 800 × 600, so both ratios are 5 and the factor is
  // 2.5.
  const Plan plan = PlanResize(4000, 3000, box("fit", 800, 800));
  auto jpeg = detail::decodeReduction("VipsForeignLoadJpegBuffer", 4000, 3000, plan);
  // JPEG takes shrink 2, the largest of 8, 4 and 2 not above 2.5.
  EXPECT_EQ(jpeg.Shrink, 2);
  EXPECT_EQ(jpeg.Scale, 1);
  auto webp = detail::decodeReduction("VipsForeignLoadWebpBuffer", 4000, 3000, plan);
  EXPECT_EQ(webp.Shrink, 1);
  // WebP scales by 1 / 2.5.
  EXPECT_DOUBLE_EQ(webp.Scale, 0.4);
  auto png = detail::decodeReduction("VipsForeignLoadPngBuffer", 4000, 3000, plan);
  // PNG gets no reduced decode at any factor.
  EXPECT_EQ(png.Shrink, 1);
  EXPECT_EQ(png.Scale, 1);
  // Fill 800 x 800: factor 1.87, no reduction.
  auto fill = detail::decodeReduction("VipsForeignLoadJpegBuffer", 4000, 3000,
                                      PlanResize(4000, 3000, box("fill", 800, 800)));
  EXPECT_EQ(fill.Shrink, 1);
  // A factor of 9 takes the largest shrink.
  auto big = detail::decodeReduction("VipsForeignLoadJpegBuffer", 18000, 18000,
                                     PlanResize(18000, 18000, box("fit", 1000, 1000)));
  EXPECT_EQ(big.Shrink, 8);
}

// Each supported loader must map to its format; any other loader must fail as kUnsupported with a
// message naming it.
TEST(LoaderTable, FormatOfEachLoader) {
  struct Case {
    const char* loader;
    const char* format;  // empty: refused
  } cases[] = {
      {"VipsForeignLoadJpegBuffer", "jpeg"}, {"VipsForeignLoadUhdrBuffer", "jpeg"},
      {"VipsForeignLoadPngBuffer", "png"},   {"VipsForeignLoadWebpBuffer", "webp"},
      {"VipsForeignLoadNsgifBuffer", ""},    {"VipsForeignLoadHeifBuffer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loader);
    auto format = detail::formatOf(c.loader);
    // Testing the first character tells the empty refusal marker apart from a format name.
    if (*c.format != '\0') {
      EXPECT_EQ(Must(std::move(format)), c.format);
      continue;
    }
    ASSERT_FALSE(format.has_value());
    EXPECT_EQ(format.error().Message(),
              fmt::format("unsupported input format ({}); supported: PNG, JPEG, WebP", c.loader));
    EXPECT_TRUE(format.error().Is(base::ErrorKind::kUnsupported));
  }
}

// Each format of a 400 × 300 pattern is fitted to 80 × 80, giving 80 × 60, while SrcW, SrcH and
// InputSize still describe the source.
TEST_F(PipelineTest, PreparesEachInputFormat) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* format;
  } cases[] = {
      {test::PatternJPEG(400, 300), "jpeg"},
      {test::PatternWebP(400, 300), "webp"},
      {test::PatternPNG(400, 300), "png"},
  };
  auto s = Lossy();
  s.Resize = box("fit", 80, 80);
  for (auto& c : cases) {
    EXPECT_EQ(Must(InputFormat(c.bytes)), c.format);
    auto p = Must(Prepare({}, c.bytes, s));
    EXPECT_EQ(p.InputFormat, c.format);
    EXPECT_EQ(p.SrcW, 400);
    EXPECT_EQ(p.SrcH, 300);
    EXPECT_EQ(p.InputSize, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(p.Img.Width(), 80) << c.format;
    EXPECT_EQ(p.Img.Height(), 60) << c.format;
    p.Close();
    // A second Close on the same Prepared must be accepted after the first.
    p.Close();
  }
}

// Orientation 6 stores 400 × 300 sideways, so the upright source is 300 × 400 and fitting it into
// 80 × 80 gives 60 × 80.
TEST_F(PipelineTest, OrientationSwapsTheSource) {
  auto jpeg = vips::test::OrientedJPEG(400, 300, 6);
  auto s = Lossy();
  s.Resize = box("fit", 80, 80);
  auto p = Must(Prepare({}, jpeg, s));
  EXPECT_EQ(p.SrcW, 300);
  EXPECT_EQ(p.SrcH, 400);
  EXPECT_EQ(p.Img.Width(), 60);
  EXPECT_EQ(p.Img.Height(), 80);
}

TEST_F(PipelineTest, FillCropsTheCentre) {
  auto s = Lossy();
  // 400 × 300 filled to 80 × 80 scales by 0.2667 to 107 × 80, then the centre crop leaves 80 × 80.
  s.Resize = box("fill", 80, 80);
  auto p = Must(Prepare({}, test::PatternPNG(400, 300), s));
  EXPECT_EQ(p.Img.Width(), 80);
  EXPECT_EQ(p.Img.Height(), 80);

  // Without upscale a small image is only cropped: 50 x 100 to 50 x 60.
  s.Resize = box("fill", 80, 60);
  auto png = test::PatternPNG(50, 100);
  auto small = Must(Prepare({}, png, s));
  EXPECT_EQ(small.Img.Width(), 50);
  EXPECT_EQ(small.Img.Height(), 60);
  // The crop starts at top 20: its first row is the source's row 20.
  auto full = Must(vips::Load(png));
  auto want = Must(full.Crop(0, 20, 50, 60));
  EXPECT_TRUE(Compare(want, small.Img));
}

TEST_F(PipelineTest, CropMapsOntoTheReducedDecode) {
  auto jpeg = test::PatternJPEG(400, 300);
  // Taking half of each side keeps 200 × 150 of the 400 × 300 source; with no resize that is the
  // output, while SrcW still reports the whole source.
  const adjust::Crop quarter{0.25, 0.25, 0.5, 0.5};
  auto s = Lossy();
  s.Resize = box("none", 0, 0);
  auto p = Must(PrepareCropped({}, jpeg, s, quarter));
  EXPECT_EQ(p.Img.Width(), 200);
  EXPECT_EQ(p.Img.Height(), 150);
  EXPECT_EQ(p.SrcW, 400);

  // Fit 50 × 50 scales the 200 × 150 crop by 0.25 to 50 × 37.5.
  s.Resize = box("fit", 50, 50);
  auto fitted = Must(PrepareCropped({}, jpeg, s, quarter));
  EXPECT_EQ(fitted.Img.Width(), 50);
  EXPECT_EQ(fitted.Img.Height(), 38);  // 37.5 rounds away from zero
}

TEST_F(PipelineTest, RefusesOtherFormatsAndAnimation) {
  auto s = Lossy();
  // Refused from their first bytes: nothing parses them, so the AVIF whose
  // header makes libheif abort the process is as harmless as any other.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* loader;
  } cases[] = {
      {"jxl", Must(vips::test::RGB(16, 16).SaveJXL(false, 80, 3, vips::KeepNone)), "VipsForeignLoadJxlBuffer"},
      {"avif", Must(vips::test::RGB(16, 16).SaveAVIF(false, 60, 9, 8, vips::SubsampleOn, vips::KeepNone)),
       "VipsForeignLoadHeifBuffer"},
      {"malformed avif", vips::test::AbortingAVIF(), "VipsForeignLoadHeifBuffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CheckInput, InputFormat and Prepare must all refuse with the same message and kind.
    for (auto r : {CheckInput(c.file).error(), InputFormat(c.file).error(), Prepare({}, c.file, s).error()}) {
      EXPECT_EQ(r.Message(),
                fmt::format("unsupported input format ({}); supported: PNG, JPEG, WebP", c.loader));
      EXPECT_TRUE(r.Is(base::ErrorKind::kUnsupported));
    }
    // EstimateMemory cannot read such a file, so it falls back to twice the file's length.
    EXPECT_EQ(EstimateMemory(c.file, s), 2 * static_cast<int64_t>(c.file.size()));
  }
  auto png = test::PatternPNG(8, 8);
  VIPS_ASSIGN_OR_FAIL(in, CheckInput(png));
  EXPECT_EQ(in.Loader, "VipsForeignLoadPngBuffer");
  EXPECT_EQ(in.Format, "png");
  // An animated WebP passes InputFormat, which reads only the header, but Prepare refuses it for
  // its page count.
  auto animated = vips::test::AnimatedWebP(16, 16, 3);
  EXPECT_EQ(Must(InputFormat(animated)), "webp");
  EXPECT_EQ(Prepare({}, animated, s).error().Message(), "animated images are not supported");
  // Ten bytes of text match no loader, so the refusal comes from finding the loader rather than
  // from formatOf.
  std::vector<uint8_t> text(10, 'x');
  EXPECT_EQ(Prepare({}, text, s).error().Message(), "not a recognised image file");
}

TEST_F(PipelineTest, RefusesACutOffInput) {
  auto jpeg = test::PatternJPEG(256, 256);
  // Keeping only the first two fifths of the JPEG leaves a readable header but cut-off data, so
  // the failure comes from the decode.
  jpeg.resize(jpeg.size() * 2 / 5);
  auto r = Prepare({}, jpeg, Lossy());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("decode: ")) << r.error().Message();
}

TEST_F(PipelineTest, RefusesAPlanLibvipsCannotMake) {
  auto s = Lossy();
  // A width of 20,000,000 is above the 10,000,000 side limit, so the plan is refused before the 16
  // × 16 image is decoded.
  s.Resize = box("exact", 20'000'000, 10, true);
  auto r = Prepare({}, test::PatternPNG(16, 16), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "resize to 20000000x10 is larger than the image library allows");
}

// An input whose header declares more than 16383 × 16383 pixels is refused
// from its header alone, before any decoding.
TEST_F(PipelineTest, RefusesAnInputThatDeclaresTooManyPixels) {
  using vips::test::WithDeclaredSize;
  const auto png = test::PatternPNG(16, 16);
  const auto jpeg = test::PatternJPEG(16, 16);
  struct Case {
    std::vector<uint8_t> file;
    int64_t w, h;     // as declared
    std::string err;  // empty: the file is decoded (and these fail there)
  };
  // Each file's header is rewritten to declare the given size. 16383 × 16383 stays within the
  // limit, so that file passes the size check and fails in the decode.
  const Case cases[] = {
      {WithDeclaredSize(png, 16383, 16383), 16383, 16383, ""},
      {WithDeclaredSize(png, 16384, 16383), 16384, 16383,
       "image too large: 16384 × 16383 pixels (the limit is 268 megapixels)"},
      {WithDeclaredSize(png, 40000, 40000), 40000, 40000,
       "image too large: 40000 × 40000 pixels (the limit is 268 megapixels)"},
      {WithDeclaredSize(jpeg, 30000, 30000), 30000, 30000,
       "image too large: 30000 × 30000 pixels (the limit is 268 megapixels)"},
      // The size is told upright.
      {WithDeclaredSize(vips::test::OrientedJPEG(16, 16, 6), 30000, 10000), 30000, 10000,
       "image too large: 10000 × 30000 pixels (the limit is 268 megapixels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    auto header = Must(vips::ReadHeader(c.file));
    EXPECT_EQ(header.Width, c.w);
    EXPECT_EQ(header.Height, c.h);
    auto r = Process({}, c.file, Lossy("png"), {});
    ASSERT_FALSE(r.has_value());
    if (c.err.empty()) {
      EXPECT_TRUE(r.error().Message().starts_with("decode: ")) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// The token is stopped before the call, so Prepare must return the canceled kind and message
// instead of an image.
TEST_F(PipelineTest, CancelledBeforeStartStops) {
  std::stop_source src;
  src.request_stop();
  auto r = Prepare(src.get_token(), test::PatternJPEG(64, 64), Lossy());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(r.error().Message(), "context canceled");
}

// A CMYK JPEG saved with and without its profile must both come out as three-band sRGB, one
// through the profile and one through a plain colourspace conversion.
TEST_F(PipelineTest, ColourIsNormalisedToSRGB) {
  auto rgb = vips::test::RGB(32, 24);
  auto cmyk = vips::test::ThroughProfile(rgb, "cmyk");
  ASSERT_EQ(cmyk.Interpretation(), vips::InterpCMYK);
  auto s = Lossy();
  for (int64_t keep : {vips::KeepICC, vips::KeepNone}) {
    auto jpeg = Must(cmyk.SaveJPEG(95, vips::SubsampleOff, false, false, keep));
    auto p = Must(Prepare({}, jpeg, s));
    EXPECT_EQ(p.Img.Bands(), 3) << keep;
    EXPECT_EQ(p.Img.Interpretation(), vips::InterpSRGB) << keep;
  }

  // A wide-gamut profile is applied only when metadata is stripped.
  auto p3 = vips::test::ThroughProfile(rgb, "p3");
  auto png = Must(p3.SavePNG(1, false, 100, 256, 0, vips::KeepICC));
  auto stored = Must(vips::Load(png));
  // With icc metadata the P3 profile stays attached and the pixels equal a plain decode; with
  // strip they are converted and differ.
  s.Metadata = "icc";
  auto kept = Must(Prepare({}, png, s));
  EXPECT_TRUE(kept.Img.HasICC());
  EXPECT_TRUE(Compare(stored, kept.Img));
  s.Metadata = "strip";
  auto converted = Must(Prepare({}, png, s));
  EXPECT_FALSE(Compare(stored, converted.Img));
}

// The formula counts the input, the decoded image and the output; the
// encoder's own need comes on top.
TEST_F(PipelineTest, EstimateMemory) {
  auto jpeg = test::PatternJPEG(3000, 2000);
  const int64_t len = static_cast<int64_t>(jpeg.size());
  auto s = Lossy();
  s.Resize = box("none", 0, 0);
  const auto encoder = [&](double pixels) {
    return static_cast<int64_t>(detail::encoderMemory(s, "webp", pixels));
  };
  // A 3000 × 2000 RGB JPEG with no resize decodes and writes 18e6 bytes each, giving 3 × 18e6 and
  // 6 × 18e6, plus twice the file and the WebP need for 6e6 pixels.
  EXPECT_EQ(EstimateMemory(jpeg, s), 2 * len + 54'000'000 + 108'000'000 + encoder(6e6));

  // RGBA: 24 million bytes for decoded and output, plus 4 x decoded.
  auto rgba = test::PatternPNG(3000, 2000, 4);
  EXPECT_EQ(EstimateMemory(rgba, s), 2 * static_cast<int64_t>(rgba.size()) + 72'000'000 +
                                         144'000'000 + 96'000'000 + encoder(6e6));

  std::vector<uint8_t> junk(1000, 1);
  // 1000 bytes that no loader reads count as 2000.
  EXPECT_EQ(EstimateMemory(junk, s), 2000);

  // Fit 750 x 750 decodes the JPEG with shrink 2 (1500 x 1000) and writes
  // 750 x 500.
  s.Resize = box("fit", 750, 750);
  EXPECT_EQ(EstimateMemory(jpeg, s),
            2 * len + 3 * 1500 * 1000 * 3 + 6 * 750 * 500 * 3 + encoder(750 * 500));
}

// Every encoder's own need comes on top of the formula, by the output's
// format, mode and effort.
TEST_F(PipelineTest, EstimateMemoryAddsTheEncodersNeed) {
  auto png = test::PatternPNG(3000, 2000);
  struct Case {
    const char* format;
    const char* mode;
    int64_t effort;
  };
  const Case cases[] = {
      {"jpeg", "lossy", 0},     {"png", "lossless", 6},  {"webp", "lossy", 4},
      {"webp", "lossless", 0},  {"webp", "lossless", 6}, {"avif", "lossless", 4},
      {"jxl", "lossy", 7},      {"jxl", "lossy", 9},     {"jxl", "lossless", 7},
  };
  auto s = Lossy();
  s.Resize = box("none", 0, 0);
  s.Format = "jpeg";
  // The formula part is the JPEG estimate less JPEG's own need; each case must then differ from it
  // by exactly its own encoder need.
  const int64_t formula = EstimateMemory(png, s) - static_cast<int64_t>(detail::encoderMemory(s, "jpeg", 6e6));
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} effort {}", c.format, c.mode, c.effort));
    s.Format = c.format;
    s.Mode = c.mode;
    // A format without an effort setting gives a null field and keeps its default.
    if (int64_t* effort = s.EffortField(c.format)) *effort = c.effort;
    const double need = detail::encoderMemory(s, c.format, 6e6);
    // A positive need shows that a table row matched this format and mode.
    EXPECT_GT(need, 0);
    EXPECT_EQ(EstimateMemory(png, s), formula + static_cast<int64_t>(need));
  }
  // Lossless JPEG XL at its highest effort needs more than at the base one.
  s.Format = "jxl";
  s.Mode = "lossless";
  s.JXL.Effort = 7;
  // Efforts 7 and 9 select different entries of the lossless JPEG XL row.
  const double base = detail::encoderMemory(s, "jxl", 6e6);
  s.JXL.Effort = 9;
  EXPECT_GT(detail::encoderMemory(s, "jxl", 6e6), base);
}

// A lossless PNG of a photograph stand-in: smooth light, edges, texture and
// sensor noise in every band, which no encoder compresses away.
std::vector<uint8_t> photoPNG(int w, int h) {
  std::vector<uint8_t> pix(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  uint32_t seed = 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        seed = seed * 1103515245 + 12345;
        const double light = 120 + 80 * std::sin(x * 0.004 + c) * std::cos(y * 0.006);
        const double texture = 20 * std::sin(x * 0.9) * std::sin(y * 0.7 + c);
        // Blocks of 97 × 61 pixels whose block column plus block row is a multiple of 5 are
        // brightened by 40.
        const double edge = (x / 97 + y / 61) % 5 == 0 ? 40 : 0;
        // (seed >> 16) % 13 runs from 0 to 12, so the noise spans −6 to 6.
        const double noise = static_cast<double>((seed >> 16) % 13) - 6;
        pix[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3 +
            static_cast<size_t>(c)] =
            static_cast<uint8_t>(std::clamp(light + texture + edge + noise, 0.0, 255.0));
      }
    }
  }
  auto img = Must(vips::FromPixelsLike(pix, w, h, 3, vips::FormatUChar, vips::InterpSRGB,
                                       vips::test::RGB(8, 8), true));
  return Must(img.SavePNG(1, false, 100, 256, 0, vips::KeepNone));
}

// The memory that compressing a file takes at its peak, the growth of the
// process's resident high-water mark during Process, stays within the
// estimate by which the batch's budget admits the file: for every encoder
// in each of its modes at the base efforts. (bench/memory_bench measures
// the same at larger sizes and other efforts.)
TEST_F(PipelineTest, EstimateMemoryCoversThePeak) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's redzones and quarantine hold memory that the program does not";
#endif
  // VmHWM and VmRSS are read from the process status; without a resettable peak there is nothing
  // to compare.
  if (!base::testing::ResetPeak() || base::testing::StatusBytes("VmHWM") < 0) GTEST_SKIP() << "no resident high-water mark to read";
  base::ShareHeaps();  // as the program does
  const auto input = photoPNG(800, 600);
  struct Case {
    const char* format;
    const char* mode;
  };
  const Case cases[] = {
      {"jpeg", "lossy"}, {"png", "lossy"},  {"png", "lossless"},  {"webp", "lossy"}, {"webp", "lossless"},
      {"avif", "lossy"}, {"avif", "lossless"}, {"jxl", "lossy"}, {"jxl", "lossless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.format, c.mode));
    auto s = Lossy(c.format);
    s.Mode = c.mode;
    const int64_t estimate = EstimateMemory(input, s);
    // Freed memory is handed back and the peak reset first, so the baseline and the high-water
    // mark measure only this Process call.
    base::ReturnFreedMemory();
    ASSERT_TRUE(base::testing::ResetPeak());
    const int64_t before = base::testing::StatusBytes("VmRSS");
    int64_t peak = 0;
    {
      auto r = Process({}, input, s, {});
      // The peak is read while the result is still alive in this scope, so its output is counted.
      peak = base::testing::StatusBytes("VmHWM") - before;
      ASSERT_TRUE(r) << r.error().Message();
    }
    EXPECT_LE(peak, estimate) << fmt::format("peak {:.1f} MiB, estimate {:.1f} MiB",
                                             static_cast<double>(peak) / 1048576,
                                             static_cast<double>(estimate) / 1048576);
  }
}

// A call that scores its output also needs the metric's working memory, the
// two images in metric form and three more copies of the output.
TEST_F(PipelineTest, EstimateMemoryCountsScoring) {
  auto jpeg = test::PatternJPEG(3000, 2000);
  auto rgba = test::PatternPNG(3000, 2000, 4);
  const int64_t pixels = 3000 * 2000;
  const int64_t work = metric::WorkingMemory(3000, 2000, false);
  const int64_t workAlpha = metric::WorkingMemory(3000, 2000, true);
  ASSERT_GT(work, 0);
  // Three floats, 12 bytes a pixel, for each of the two metric images, and 3 bytes a pixel for
  // each of three output copies; with alpha these become 16 and 4.
  const int64_t rgbScoring = work + 2 * 12 * pixels + 3 * 3 * pixels;
  const int64_t rgbaScoring = workAlpha + 2 * 16 * pixels + 3 * 4 * pixels;

  struct Case {
    const char* name;
    const std::vector<uint8_t>& input;
    const char* format;
    const char* mode;
    bool target;
    bool score;
    int64_t extra;
  };
  // With keep, the JPEG input is written as JPEG, which a target search scores. PNG has no search
  // and lossless mode scores nothing, while the Score option scores even a lossless alpha output.
  const Case cases[] = {
      {"fixed quality", jpeg, "webp", "lossy", false, false, 0},
      {"score option", jpeg, "webp", "lossy", false, true, rgbScoring},
      {"target search", jpeg, "webp", "lossy", true, false, rgbScoring},
      {"target and score", jpeg, "avif", "lossy", true, true, rgbScoring},
      {"target, keep jpeg", jpeg, "keep", "lossy", true, false, rgbScoring},
      {"target, png has no search", jpeg, "png", "lossy", true, false, 0},
      {"target, lossless", jpeg, "webp", "lossless", true, false, 0},
      {"alpha, score option", rgba, "webp", "lossless", false, true, rgbaScoring},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Lossy(c.format);
    s.Mode = c.mode;
    s.Resize = box("none", 0, 0);
    s.Target.Enabled = c.target;
    // The formula of a run that does not score stays as it is.
    auto unscored = s;
    // Turning the target off gives the baseline, so each case's extra is exactly what scoring
    // adds.
    unscored.Target.Enabled = false;
    const int64_t base = EstimateMemory(c.input, unscored);
    Options o;
    o.Score = c.score;
    EXPECT_EQ(EstimateMemory(c.input, s, o), base + c.extra);
  }
}

}  // namespace
}  // namespace pipeline
