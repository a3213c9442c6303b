/*
 * Tests the encode half of the pipeline: the target-quality search in detail::searchQualities,
 * driven by stub evaluators, and then Process, Encode, Adjust, Compare and DecodeOutput on small
 * generated images. The stubs record each quality they are asked for, so a test can check the
 * search order as well as the result. Cancellation tests call request_stop on a std::stop_source,
 * before the call or from inside it, and expect a kCanceled error. The caller owns every prepared
 * or kept image, so tests that hold images close them before they end.
 */
#include <cstring>
#include <stop_token>

#include "pipeline/detail.h"
#include "pipeline/testing.h"

namespace pipeline {
namespace {

using test::Lossless;
using test::Lossy;
using test::Must;
using test::PipelineTest;

// Builds an enabled target: a score the output must reach, searched over qualities lo to hi
// inclusive.
settings::Target target(double score, int64_t lo, int64_t hi) {
  return settings::Target{true, score, lo, hi};
}

// Scores that rise with quality: `pass` from the given quality on.
detail::Evaluate stub(std::vector<int64_t>* order, int64_t threshold, double pass = 85,
                      double fail = 70) {
  // Appends each quality asked for to *order, so tests can assert the exact search sequence. Each
  // try returns the quality as its only encoded byte, which shows which try the search kept, and
  // carries no image.
  return [=](int64_t q) -> base::Result<detail::Try> {
    order->push_back(q);
    return detail::Try{q >= threshold ? pass : fail, {static_cast<uint8_t>(q)}, {}};
  };
}

// Threshold 63, range 10..98. 98 passes first, so the search halves: (10+98)/2=54 fails,
// (55+98)/2=76 passes, (55+76)/2=65 passes, (55+65)/2=60 fails, (61+65)/2=63 passes, (61+63)/2=62
// fails. That leaves 63 after 7 attempts.
TEST(SearchQualities, BinarySearchOrder) {
  std::vector<int64_t> order;
  auto r = Must(detail::searchQualities({}, target(80, 10, 98), stub(&order, 63)));
  EXPECT_EQ(order, (std::vector<int64_t>{98, 54, 76, 65, 60, 63, 62}));
  EXPECT_EQ(r.Quality, 63);
  EXPECT_EQ(r.Attempts, 7);
  EXPECT_TRUE(r.Met);
  EXPECT_EQ(r.Bytes, std::vector<uint8_t>{63});
}

// The threshold is above the range, so 98 scores 79.9, just under the target of 80. The search
// stops after that single try and reports it as not met, keeping its quality and score.
TEST(SearchQualities, TopQualityMisses) {
  std::vector<int64_t> order;
  auto r = Must(detail::searchQualities({}, target(80, 10, 98), stub(&order, 200, 85, 79.9)));
  EXPECT_EQ(order, std::vector<int64_t>{98});
  EXPECT_EQ(r.Quality, 98);
  EXPECT_FALSE(r.Met);
  EXPECT_DOUBLE_EQ(r.Score, 79.9);
  EXPECT_EQ(r.Attempts, 1);
}

// With a one-quality range, the search encodes 50 once. Whether the target is met depends only on
// that try: threshold 50 passes and 51 fails.
TEST(SearchQualities, MinEqualsMax) {
  for (int64_t threshold : {50, 51}) {
    std::vector<int64_t> order;
    auto r = Must(detail::searchQualities({}, target(80, 50, 50), stub(&order, threshold)));
    EXPECT_EQ(order, std::vector<int64_t>{50});
    EXPECT_EQ(r.Quality, 50);
    EXPECT_EQ(r.Attempts, 1);
    EXPECT_EQ(r.Met, threshold == 50);
  }
}

// Pass score 80 equals the target and every quality passes (threshold 10), so a score equal to the
// target counts as met. The search therefore descends all the way to the bottom of the range.
TEST(SearchQualities, ScoreEqualToTargetCounts) {
  std::vector<int64_t> order;
  auto r = Must(detail::searchQualities({}, target(80, 10, 98), stub(&order, 10, 80, 0)));
  EXPECT_EQ(r.Quality, 10);
  EXPECT_TRUE(r.Met);
}

// Each try carries a live 8x8 image. Sampling the live count inside the evaluator shows how many
// images the search keeps while it makes the next try.
TEST_F(PipelineTest, SearchKeepsOnlyTheBestPassingOutput) {
  int64_t most = 0;
  const int64_t before = vips::LiveImages();
  auto r = Must(detail::searchQualities({}, target(80, 10, 98), [&](int64_t q) {
    most = std::max(most, vips::LiveImages() - before);
    return base::Result<detail::Try>(
        detail::Try{q >= 63 ? 85.0 : 70.0, {static_cast<uint8_t>(q)}, vips::test::RGB(8, 8)});
  }));
  EXPECT_EQ(r.Quality, 63);
  EXPECT_EQ(r.Bytes, std::vector<uint8_t>{63});
  EXPECT_LE(most, 1);  // the best passing try, while the next one is made
  // The single image left is r.Decoded, the kept best try, which the test closes itself.
  EXPECT_EQ(vips::LiveImages() - before, 1);
  r.Decoded.Close();
}

// The stop is requested during the second evaluation. calls == 2 shows that the search checks the
// token after each try and never starts a third.
TEST_F(PipelineTest, SearchCancelledMidwayReleasesEveryDecodedImage) {
  std::stop_source src;
  int calls = 0;
  auto r = detail::searchQualities(src.get_token(), target(80, 10, 98), [&](int64_t) {
    if (++calls == 2) src.request_stop();
    return base::Result<detail::Try>(detail::Try{90, {}, vips::test::RGB(8, 8)});
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(calls, 2);
}

// Keep with a JPEG input resolves to JPEG output, which has no lossless mode. The error names the
// input and the lossless formats.
TEST_F(PipelineTest, LosslessModeNeedsALosslessFormat) {
  auto s = Lossless("keep");
  auto r = Process({}, test::PatternJPEG(32, 32), s, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "jpeg output has no lossless mode (input is jpeg; choose png, webp, avif or jxl)");
}

// Keep on a PNG input gives PNG, which has no quality to search. A single encode runs: the target
// is ignored, Quality and Attempts stay 0, and TargetMet and Score stay unset.
TEST_F(PipelineTest, KeepWithTargetOnPNGEncodesOnce) {
  auto s = Lossy("keep");
  s.Target = target(80, 10, 98);
  auto r = Must(Process({}, test::PatternPNG(32, 32), s, {}));
  EXPECT_EQ(r.OutputFormat, "png");
  EXPECT_EQ(r.Quality, 0);
  EXPECT_EQ(r.Attempts, 0);
  EXPECT_FALSE(r.TargetMet);
  EXPECT_FALSE(r.Score);
  EXPECT_FALSE(r.Verified);
}

// A fixed-quality encode reports the quality it used and no attempts. It computes a score only
// when Options.Score asks for one.
TEST_F(PipelineTest, FixedQualityLossyJPEG) {
  auto r = Must(Process({}, test::PatternPNG(32, 32), Lossy("jpeg"), {}));
  EXPECT_EQ(r.Quality, 82);
  EXPECT_EQ(r.Attempts, 0);
  EXPECT_FALSE(r.Score);
  EXPECT_EQ(r.W, 32);
  EXPECT_EQ(Must(InputFormat(r.Encoded)), "jpeg");

  auto scored = Must(Process({}, test::PatternPNG(32, 32), Lossy("jpeg"), {.Score = true}));
  ASSERT_TRUE(scored.Score);
  // A lossy JPEG of the pattern cannot reach the perfect score of 100.
  EXPECT_LT(*scored.Score, 100);
}

// Bands 1 to 4 cover grey, grey with alpha, RGB and RGBA. Each lossless format must verify and
// score exactly 100 for all four.
TEST_F(PipelineTest, LosslessRoundTripsAreVerified) {
  for (const char* format : {"png", "webp", "avif", "jxl"}) {
    for (int bands : {1, 2, 3, 4}) {
      auto r = Process({}, test::PatternPNG(24, 20, bands), Lossless(format), {.Score = true});
      ASSERT_TRUE(r) << format << " " << bands << ": " << r.error().Message();
      EXPECT_TRUE(r->Verified);
      EXPECT_EQ(r->Quality, 0);
      ASSERT_TRUE(r->Score);
      EXPECT_EQ(*r->Score, 100) << format << " " << bands;
    }
  }
}

// A 16-bit source written as lossless WebP loses depth, so verification fails. The kVerify error
// is found inside the returned error, which may wrap it.
TEST_F(PipelineTest, SixteenBitToWebPFailsVerification) {
  auto img = vips::test::Pattern(16, 16, 3, vips::FormatUShort, vips::InterpRGB16);
  Prepared p{std::move(img), "png", 16, 16, 100};
  auto r = Encode({}, p, Lossless("webp"), {});
  ASSERT_FALSE(r);
  const base::Error* v = r.error().Find(base::ErrorKind::kVerify);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Detail(),
            "bit depth changed (16-bit → 8-bit); the output format cannot hold this source "
            "losslessly");
  // rfind with position 0 checks that the message starts with the VerifyError prefix.
  EXPECT_EQ(r.error().Message().rfind("LOSSLESS VERIFICATION FAILED: ", 0), 0u);
  p.Close();
}

// An 8-bit image from raw interleaved samples.
vips::Image fromSamples(const std::vector<uint8_t>& pix, int w, int h, int bands) {
  // The pattern image serves only as a model for FromPixelsLike. One or two bands are treated as
  // grey, more as sRGB.
  auto model = vips::test::Pattern(w, h, bands, vips::FormatUChar,
                                   bands <= 2 ? vips::InterpBW : vips::InterpSRGB);
  return Must(vips::FromPixelsLike(pix, w, h, bands, vips::FormatUChar,
                                   bands <= 2 ? vips::InterpBW : vips::InterpSRGB, model, false));
}

// Builds a 4x3 image (12 pixels) as RGBA with opaque alpha, as RGB with the same colours, and as
// grey expanded to three equal channels. Each Compare failure reason is then provoked in turn.
TEST_F(PipelineTest, CompareReasons) {
  const int w = 4, h = 3, n = w * h;
  std::vector<uint8_t> rgba(n * 4), rgb(n * 3), grey(n), greyRGB(n * 3);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = rgb[i * 3 + c] = static_cast<uint8_t>(i * 20 + c);
    rgba[i * 4 + 3] = 255;
    grey[i] = static_cast<uint8_t>(i * 21);
    for (int c = 0; c < 3; ++c) greyRGB[i * 3 + c] = grey[i];
  }
  auto opaque = fromSamples(rgba, w, h, 4);
  auto colour = fromSamples(rgb, w, h, 3);
  // Dropping an alpha channel that is 255 everywhere loses nothing, so the images compare equal.
  EXPECT_TRUE(Compare(opaque, colour));

  // Alpha of pixel 5 becomes 254: one pixel is no longer fully opaque.
  rgba[5 * 4 + 3] = 254;
  auto translucent = fromSamples(rgba, w, h, 4);
  EXPECT_EQ(Compare(translucent, colour).error().Detail(),
            "alpha channel was dropped but 1 pixels were not fully opaque");

  auto g = fromSamples(grey, w, h, 1);
  EXPECT_TRUE(Compare(g, fromSamples(greyRGB, w, h, 3)));
  // Index 2 is the third channel of pixel 0, so one pixel now differs from the grey.
  greyRGB[2] ^= 1;
  EXPECT_EQ(Compare(g, fromSamples(greyRGB, w, h, 3)).error().Detail(), "1 of 12 pixels differ");

  // Index 0 is pixel 0, channel 0, and index 7 is pixel 2, channel 1: two distinct pixels change.
  rgb[0] ^= 1;
  rgb[7] ^= 1;
  EXPECT_EQ(Compare(colour, fromSamples(rgb, w, h, 3)).error().Detail(), "2 of 12 pixels differ");
  EXPECT_EQ(Compare(colour, g).error().Detail(), "channel count changed: 3 → 1");
  EXPECT_EQ(Compare(colour, vips::test::RGB(5, 3)).error().Detail(), "size changed: 4x3 → 5x3");
}

// Real WebP encodes of a 64x64 pattern. Qualities 10..98 take the top try plus at most seven
// halvings, hence 1 to 8 attempts.
TEST_F(PipelineTest, TargetSearchOnRealEncodes) {
  auto s = Lossy("webp");
  s.Target = target(70, 10, 98);
  auto png = test::PatternPNG(64, 64);
  auto r = Must(Process({}, png, s, {.KeepImages = true}));
  ASSERT_TRUE(r.TargetMet);
  ASSERT_TRUE(r.Score);
  EXPECT_GE(r.Attempts, 1);
  EXPECT_LE(r.Attempts, 8);
  if (*r.TargetMet) {
    EXPECT_GE(*r.Score, 70);
  }
  ASSERT_TRUE(r.Decoded && r.Prepared);
  // Rescoring the kept prepared and decoded images must give the reported score exactly. This
  // shows the kept decode belongs to the chosen quality.
  EXPECT_EQ(Must(Score(*r.Prepared, *r.Decoded)), *r.Score);
  r.Decoded->Close();
  r.Prepared->Close();
}

// The stop is already requested when Encode starts, so the search ends with the cancellation
// before returning any image.
TEST_F(PipelineTest, CancelledSearchLeavesNothingOpen) {
  std::stop_source src;
  src.request_stop();
  auto s = Lossy("webp");
  s.Target = target(70, 10, 98);
  auto prepared = Must(Prepare({}, test::PatternPNG(32, 32), s));
  auto r = Encode(src.get_token(), prepared, s, {.KeepImages = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
  prepared.Close();
}

TEST_F(PipelineTest, AdjustAndProcessEdited) {
  auto png = test::PatternPNG(40, 30);
  auto s = Lossless("png");
  auto prepared = Must(Prepare({}, png, s));

  adjust::Params cropOnly;
  cropOnly.Crop = adjust::Crop{0, 0, 0.5, 0.5};
  // A crop alone is applied during preparation, so Adjust has nothing to do and returns no copy.
  EXPECT_FALSE(Must(Adjust({}, prepared, cropOnly)).has_value());

  auto edited = Must(ProcessEdited({}, png, s, cropOnly, {}));
  // Half of 40x30 in each direction gives 20x15.
  EXPECT_EQ(edited.W, 20);
  EXPECT_EQ(edited.H, 15);
  EXPECT_TRUE(edited.Verified);

  adjust::Params warm;
  warm.Temperature = 40;
  auto adjusted = Must(Adjust({}, prepared, warm));
  ASSERT_TRUE(adjusted.has_value());
  EXPECT_EQ(adjusted->Img.Width(), 40);
  EXPECT_FALSE(Compare(prepared.Img, adjusted->Img));
  adjusted->Close();

  auto plain = Must(ProcessEdited({}, png, s, adjust::Params{}, {}));
  // Empty parameters must give the same bytes as Process.
  EXPECT_EQ(plain.Encoded, Must(Process({}, png, s, {})).Encoded);
  prepared.Close();
}

TEST_F(PipelineTest, AdjustKeepsDepthAndRefusesOtherFormats) {
  adjust::Params warm;
  warm.Temperature = 40;
  Prepared deep{vips::test::Pattern(16, 16, 3, vips::FormatUShort, vips::InterpRGB16), "png", 16,
                16, 10};
  auto adjusted = Must(Adjust({}, deep, warm));
  ASSERT_TRUE(adjusted.has_value());
  EXPECT_EQ(adjusted->Img.BandFormat(), vips::FormatUShort);
  EXPECT_EQ(adjusted->Img.Interpretation(), vips::InterpRGB16);

  // A cast to band format 6 is refused, with the format's number in the message.
  Prepared floats{Must(deep.Img.Cast(6)), "png", 16, 16, 10};
  EXPECT_EQ(Adjust({}, floats, warm).error().Message(), "adjust: unsupported pixel format 6");

  // Grey that the adjustment colourises comes back as 8-bit RGB.
  Prepared grey{vips::test::Pattern(16, 16, 1, vips::FormatUChar, vips::InterpBW), "png", 16, 16,
                10};
  // Temperature adds colour to a grey image, so the result needs three sRGB bands.
  auto coloured = Must(Adjust({}, grey, warm));
  ASSERT_TRUE(coloured.has_value());
  EXPECT_EQ(coloured->Img.Bands(), 3);
  EXPECT_EQ(coloured->Img.Interpretation(), vips::InterpSRGB);
}

// The stop arrives after preparation. Encode still returns the cancellation, not an encoded
// result.
TEST_F(PipelineTest, CancelledAfterAPlainEncode) {
  std::stop_source src;
  auto prepared = Must(Prepare({}, test::PatternPNG(16, 16), Lossless("png")));
  src.request_stop();
  auto r = Encode(src.get_token(), prepared, Lossless("png"), {.KeepImages = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
}

// A stop while the encoder reads the prepared image ends the encode there,
// also the encode of a quality in a target search (the search first reads
// the whole image once for its reference).
TEST_F(PipelineTest, AStopDuringAnEncodeEndsIt) {
  // 512x1024 gives kPixels = 524288.
  constexpr int kW = 512, kH = 1024;
  constexpr int64_t kPixels = int64_t{kW} * kH;
  struct Case {
    const char* name;
    const char* format;
    bool target;
  };
  const Case cases[] = {
      {"plain jpeg", "jpeg", false},
      {"plain png", "png", false},
      {"searched webp", "webp", true},
      {"searched avif", "avif", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Lossy(c.format);
    if (c.target) s.Target = target(70, 10, 98);
    // A target search first reads the whole image once for its reference.
    const int64_t reads = c.target ? 1 : 0;  // whole reads before the encode
    vips::test::ReadCounter counter;
    // The stop fires 16 rows (8192 pixels) past the whole reads, for example at 532480 pixels in a
    // search. Reading must then end before a further half image, or 262144 pixels.
    counter.After = reads * kPixels + kW * 16;
    Prepared p{vips::test::Counted(vips::test::Flat(kW, kH), counter), "png", kW, kH, 100};
    auto r = Encode(counter.Stop.get_token(), p, s, {.KeepImages = true});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().Message();
    EXPECT_LT(counter.Pixels.load(), reads * kPixels + kPixels / 2);
  }
}

// Encode decodes on its own to verify a lossless output and to score a
// search's qualities, and for nothing else.
TEST_F(PipelineTest, WhenEncodeDecodesItsOutput) {
  // One JPEG and one PNG input. Keep resolves to the input's format, so the two differ under the
  // same settings.
  auto jpeg = Must(Prepare({}, test::PatternJPEG(16, 16), Lossy("keep")));
  auto png = Must(Prepare({}, test::PatternPNG(16, 16), Lossy("keep")));
  auto searching = [](const char* format) {
    auto s = Lossy(format);
    s.Target = target(80, 10, 98);
    return s;
  };
  struct Case {
    const char* name;
    const Prepared& p;
    settings::Settings s;
    bool decodes;
  };
  // Lossless output is always decoded to verify it. A target decodes only when the output format
  // has a quality to search, which PNG has not.
  const Case cases[] = {
      {"lossy webp", jpeg, Lossy("webp"), false},
      {"lossy png", jpeg, Lossy("png"), false},
      {"lossless png", jpeg, Lossless("png"), true},
      {"lossless webp", png, Lossless("webp"), true},
      {"webp with a target", jpeg, searching("webp"), true},
      {"png with a target", jpeg, searching("png"), false},
      {"keep with a target, jpeg in", jpeg, searching("keep"), true},
      {"keep with a target, png in", png, searching("keep"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodesOutput(c.p, c.s), c.decodes) << c.name;
  jpeg.Close();
  png.Close();
}

TEST_F(PipelineTest, DecodeOutputNamesWhatFailed) {
  auto img = Must(DecodeOutput(test::PatternPNG(12, 10)));
  EXPECT_EQ(img.Width(), 12);
  img.Close();
  // Four bytes that no loader recognises.
  auto failed = DecodeOutput(std::vector<uint8_t>{'n', 'o', 'p', 'e'});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "decoding the encoded output failed: not a recognised image file");
}

TEST_F(PipelineTest, KeptImagesBelongToTheCaller) {
  auto r = Must(Process({}, test::PatternPNG(16, 16), Lossy("jpeg"), {.KeepImages = true}));
  ASSERT_TRUE(r.Prepared && r.Decoded);
  // live_ is the fixture's count; the two kept images stay live until the caller closes them.
  EXPECT_EQ(vips::LiveImages(), live_ + 2);
  r.Prepared->Close();
  r.Decoded->Close();
}

}  // namespace
}  // namespace pipeline
