/*
 * Pins the exact messages and their order from Validate, plus the byte-exact lines from Summary
 * and EncoderSummary. Several expectations depend on Base defaults, such as JPEG quality 82, PNG
 * compression 6, target score 80 and a quality search of 10–98.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "settings/settings.h"

namespace settings {
namespace {

// Base leaves format, mode and metadata empty, which fails validation; filling these three is
// enough for a settings value that passes.
Settings valid() {
  Settings s = Base();
  s.Format = "webp";
  s.Mode = "lossy";
  s.Metadata = "strip";
  return s;
}

// Maps success to an empty string, so each case compares the whole joined message text.
std::string problems(const Settings& s) {
  auto st = s.Validate();
  return st ? std::string() : st.error().Message();
}

TEST(Validate, BaseGivesExactlyThreeLines) {
  EXPECT_EQ(problems(Base()),
            "format must be one of keep, jpeg, png, webp, avif, jxl (got \"\")\n"
            "mode must be lossy or lossless (got \"\")\n"
            "metadata must be strip, icc or all (got \"\")");
}

TEST(Validate, FilledBaseIsValid) { EXPECT_TRUE(valid().Validate().has_value()); }

// Every rule fails exactly once here. The brace initialisers follow each struct's member order,
// e.g. PNG {10, true, 0, 1, 1.5} sets compression 10, palette on, quality 0, colours 1 and dither
// 1.5. The mode x"y checks that the quoted value is escaped.
TEST(Validate, EveryRuleInOrder) {
  Settings s = Base();
  s.Format = "gif";
  s.Mode = "x\"y";
  s.Metadata = "some";
  s.Resize.Fit = "crop";
  s.Target.Enabled = true;
  s.Target.Score = 5;
  s.Target.MinQuality = 101;
  s.Target.MaxQuality = 0;
  s.JPEG = {0, "422", true, true};
  s.PNG = {10, true, 0, 1, 1.5};
  s.WebP = {101, 7, true, 0, false};
  s.AVIF = {0, 10, 9, "411"};
  s.JXL = {101, 0};
  EXPECT_EQ(problems(s),
            "format must be one of keep, jpeg, png, webp, avif, jxl (got \"gif\")\n"
            "mode must be lossy or lossless (got \"x\\\"y\")\n"
            "metadata must be strip, icc or all (got \"some\")\n"
            "resize fit must be none, fit, exact or fill (got \"crop\")\n"
            "target quality only applies to lossy mode\n"
            "target.score must be between 10 and 99 (got 5)\n"
            "target.min_quality must be between 1 and 100 (got 101)\n"
            "target.max_quality must be between 1 and 100 (got 0)\n"
            "target.min_quality must not exceed target.max_quality\n"
            "target quality supports jpeg, webp, avif and jxl output\n"
            "jpeg.quality must be between 1 and 100 (got 0)\n"
            "jpeg.subsample must be \"444\" or \"420\"\n"
            "png.compression must be between 0 and 9 (got 10)\n"
            "png.quality must be between 1 and 100 (got 0)\n"
            "png.colours must be between 2 and 256 (got 1)\n"
            "png.dither must be between 0 and 1\n"
            "webp.quality must be between 1 and 100 (got 101)\n"
            "webp.effort must be between 0 and 6 (got 7)\n"
            "webp.alpha_quality must be between 1 and 100 (got 0)\n"
            "avif.quality must be between 1 and 100 (got 0)\n"
            "avif.effort must be between 0 and 9 (got 10)\n"
            "avif.bit_depth must be 8, 10 or 12\n"
            "avif.subsample must be \"444\" or \"420\"\n"
            "jxl.quality must be between 1 and 100 (got 101)\n"
            "jxl.effort must be between 1 and 9 (got 0)");
}

// Both the JPEG lossless rule and the lossy-only target rule fire, in that order.
TEST(Validate, JpegLosslessWithTarget) {
  Settings s = valid();
  s.Format = "jpeg";
  s.Mode = "lossless";
  s.Target.Enabled = true;
  EXPECT_EQ(problems(s),
            "JPEG has no lossless mode; pick png, webp, avif or jxl for lossless output\n"
            "target quality only applies to lossy mode");
}

// PNG is not a target format, while "keep" is exempt from that check.
TEST(Validate, TargetFormats) {
  Settings s = valid();
  s.Target.Enabled = true;
  s.Format = "png";
  EXPECT_EQ(problems(s), "target quality supports jpeg, webp, avif and jxl output");
  s.Format = "keep";
  EXPECT_EQ(problems(s), "");
}

// A disabled target with out-of-range fields, together with lossless mode, raises nothing.
TEST(Validate, DisabledTargetIsNotChecked) {
  Settings s = valid();
  s.Mode = "lossless";
  s.Target = {false, -3, 0, 500};
  EXPECT_EQ(problems(s), "");
}

TEST(Validate, Resize) {
  struct Case {
    std::string fit;
    int64_t w, h;
    std::string want;
  };
  const Case cases[] = {
      {"none", -5, -5, ""},
      {"fit", 0, 300, ""},
      {"fit", 1920, 0, ""},
      {"fit", -1, 300, "fit resize needs a width and/or height greater than 0"},
      {"fit", 0, 0, "fit resize needs a width and/or height greater than 0"},
      {"fill", 800, 0, "fill resize needs both width and height greater than 0"},
      {"exact", 0, 600, "exact resize needs both width and height greater than 0"},
      {"exact", 800, 600, ""},
      {"", 1, 1, "resize fit must be none, fit, exact or fill (got \"\")"},
      {"Fit", 1, 1, "resize fit must be none, fit, exact or fill (got \"Fit\")"},
  };
  for (const auto& c : cases) {
    Settings s = valid();
    // Positional: fit, width, height, upscale.
    s.Resize = {c.fit, c.w, c.h, false};
    EXPECT_EQ(problems(s), c.want) << c.fit << " " << c.w << "x" << c.h;
  }
}

// Score bounds 10 and 99 are inclusive; NaN is rejected and printed as "NaN".
TEST(Validate, TargetScoreAndQualities) {
  struct Case {
    double score;
    int64_t lo, hi;
    std::string want;
  };
  const Case cases[] = {
      {9.5, 10, 98, "target.score must be between 10 and 99 (got 9.5)"},
      {10, 10, 98, ""},
      {99, 10, 98, ""},
      {99.01, 10, 98, "target.score must be between 10 and 99 (got 99.01)"},
      {NAN, 10, 98, "target.score must be between 10 and 99 (got NaN)"},
      {80, 50, 50, ""},
      {80, 60, 50, "target.min_quality must not exceed target.max_quality"},
      {80, 0, 0,
       "target.min_quality must be between 1 and 100 (got 0)\n"
       "target.max_quality must be between 1 and 100 (got 0)"},
  };
  for (const auto& c : cases) {
    Settings s = valid();
    // Positional: enabled, score, min quality, max quality.
    s.Target = {true, c.score, c.lo, c.hi};
    EXPECT_EQ(problems(s), c.want) << c.score << " " << c.lo << "-" << c.hi;
  }
}

// The same settings are mutated step by step, so each expectation builds on the ones before it;
// lower bounds of 0 for the zero-based efforts and 2 colours pass.
TEST(Validate, EncoderEdges) {
  Settings s = valid();
  s.AVIF.BitDepth = 9;
  EXPECT_EQ(problems(s), "avif.bit_depth must be 8, 10 or 12");
  s.AVIF.BitDepth = 10;
  EXPECT_EQ(problems(s), "");
  s.PNG.Dither = 0;
  s.PNG.Compression = 0;
  s.WebP.Effort = 0;
  s.AVIF.Effort = 0;
  s.PNG.Colours = 2;
  EXPECT_EQ(problems(s), "");
  s.PNG.Dither = -0.01;
  EXPECT_EQ(problems(s), "png.dither must be between 0 and 1");
  s.PNG.Dither = NAN;
  EXPECT_EQ(problems(s), "png.dither must be between 0 and 1");
}

// Exact bytes, including the non-ASCII ×, ≥ and – characters; effort 4 and alpha quality 100 come
// from Base.
TEST(Summary, ExampleByteForByte) {
  Settings s = Base();
  s.Format = "webp";
  s.Mode = "lossy";
  s.Metadata = "icc";
  s.Resize = {"fit", 1920, 0, false};
  s.Target.Enabled = true;
  std::vector<std::string> want = {
      "Output format: webp",
      "Mode:          lossy",
      "Metadata:      keep ICC profile only",
      "Resize:        1920 × any, fit inside, leave smaller images as is, Lanczos3",
      "Quality:       target SSIMULACRA2 ≥ 80 (searching quality 10–98 per image)",
      "WEBP:          quality per image, effort 4, sharp YUV true, alpha quality 100",
  };
  EXPECT_EQ(s.Summary({"webp"}), want);
}

// With the target disabled and no formats there are exactly 4 lines; with the target on and three
// formats there are 4 + 1 + 3 = 8.
TEST(Summary, OtherLines) {
  Settings s = valid();
  s.Format = "keep";
  s.Metadata = "all";
  s.Target.Score = 85.5;
  auto lines = s.Summary({});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Output format: keep");
  EXPECT_EQ(lines[2], "Metadata:      keep everything");
  EXPECT_EQ(lines[3], "Resize:        none");

  s.Metadata = "strip";
  s.Resize = {"exact", 0, 600, true};
  s.Target.Enabled = true;
  lines = s.Summary({"jpeg", "png", "jxl"});
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], "Metadata:      strip all");
  EXPECT_EQ(lines[3], "Resize:        any × 600, exact size (stretch), upscale smaller images, Lanczos3");
  EXPECT_EQ(lines[4], "Quality:       target SSIMULACRA2 ≥ 85.5 (searching quality 10–98 per image)");
  // JPEG and JXL are target formats and show "quality per image"; PNG is not and keeps its plain
  // text.
  EXPECT_EQ(lines[5], "JPEG:          quality per image, chroma 4:2:0, progressive true, optimise coding true");
  EXPECT_EQ(lines[6], "PNG:           lossless, compression effort 6");
  EXPECT_EQ(lines[7], "JXL:           quality per image, effort 7");

  s.Metadata = "other";
  s.Resize.Fit = "fill";
  EXPECT_EQ(s.Summary({})[2], "Metadata:      ");
  EXPECT_EQ(s.Summary({})[3], "Resize:        any × 600, crop to fill, upscale smaller images, Lanczos3");
}

// Covers each format's fixed text, then the effect of the target and of lossless mode on those
// texts.
TEST(EncoderSummary, Texts) {
  Settings s = valid();
  s.JPEG.Subsample = "444";
  s.JPEG.Progressive = false;
  EXPECT_EQ(s.EncoderSummary("jpeg"), "quality 82, chroma 4:4:4, progressive false, optimise coding true");
  EXPECT_EQ(s.EncoderSummary("png"), "lossless, compression effort 6");
  s.PNG.Palette = true;
  EXPECT_EQ(s.EncoderSummary("png"), "palette 256 colours, quality 90, dither 1.00, compression 6");
  EXPECT_EQ(s.EncoderSummary("webp"), "quality 80, effort 4, sharp YUV true, alpha quality 100");
  EXPECT_EQ(s.EncoderSummary("avif"), "quality 55, effort 4, 8-bit, chroma 4:2:0");
  EXPECT_EQ(s.EncoderSummary("jxl"), "quality 80, effort 7");
  EXPECT_EQ(s.EncoderSummary("keep"), "");
  EXPECT_EQ(s.EncoderSummary("gif"), "");

  s.Target.Enabled = true;
  // PNG is unchanged by the target because it is not a target format.
  EXPECT_EQ(s.EncoderSummary("png"), "palette 256 colours, quality 90, dither 1.00, compression 6");
  EXPECT_EQ(s.EncoderSummary("avif"), "quality per image, effort 4, 8-bit, chroma 4:2:0");

  s.Mode = "lossless";
  EXPECT_EQ(s.EncoderSummary("png"), "lossless, compression effort 6");
  EXPECT_EQ(s.EncoderSummary("webp"), "lossless, effort 4");
  EXPECT_EQ(s.EncoderSummary("avif"), "lossless, effort 4");
  EXPECT_EQ(s.EncoderSummary("jxl"), "lossless, effort 7");
  // JPEG has no lossless branch, so in lossless mode its quality text still gets the per-image
  // rewrite.
  EXPECT_EQ(s.EncoderSummary("jpeg"), "quality per image, chroma 4:4:4, progressive false, optimise coding true");
}

}  // namespace
}  // namespace settings
