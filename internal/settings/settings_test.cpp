/*
 * Tests the shared settings record and the format table. The record tests cover the base values,
 * that Base returns an independent copy, and OutputFormat. The table tests cover the per-format
 * lookups, including names outside the table, the output size limits with their exact messages,
 * and the quality and effort pointers. They also check that the table follows EncodeFormats and
 * that each name constant spells its JSON value.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "settings/settings.h"

namespace settings {
namespace {

TEST(Base, Values) {
  Settings s = Base();
  EXPECT_EQ(s.Version, 1);
  // Base leaves Format, Mode and Metadata empty, so each front end has to choose them.
  EXPECT_EQ(s.Format, "");
  EXPECT_EQ(s.Mode, "");
  EXPECT_EQ(s.Metadata, "");
  EXPECT_EQ(s.Resize, (Resize{"none", 0, 0, false}));
  EXPECT_EQ(s.Target, (Target{false, 80, 10, 98}));
  EXPECT_EQ(s.JPEG, (JPEG{82, "420", true, true}));
  EXPECT_EQ(s.PNG, (PNG{6, false, 90, 256, 1.0}));
  EXPECT_EQ(s.WebP, (WebP{80, 4, true, 100, false}));
  EXPECT_EQ(s.AVIF, (AVIF{55, 4, 8, "420"}));
  EXPECT_EQ(s.JXL, (JXL{80, 7}));
}

TEST(Base, IsAFreshCopy) {
  Settings a = Base();
  a.JPEG.Quality = 1;
  // Changing a copy leaves the base untouched.
  EXPECT_EQ(Base().JPEG.Quality, 82);
}

TEST(FormatRules, Table) {
  struct Case {
    std::string_view f;
    bool target, lossless;
    EffortBounds effort;
    std::string ext;
  };
  // Lookups are exact and case-sensitive, so "keep", "" and "JPEG" get nothing. jpeg's effort is
  // unknown because its row has no effort field.
  const Case cases[] = {
      {"jpeg", true, false, {0, 0, false}, ".jpg"}, {"png", false, true, {0, 9, true}, ".png"},
      {"webp", true, true, {0, 6, true}, ".webp"},  {"avif", true, true, {0, 9, true}, ".avif"},
      {"jxl", true, true, {1, 9, true}, ".jxl"},    {"keep", false, false, {0, 0, false}, ""},
      {"", false, false, {0, 0, false}, ""},        {"JPEG", false, false, {0, 0, false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    EXPECT_EQ(TargetFormat(c.f), c.target);
    EXPECT_EQ(SupportsLossless(c.f), c.lossless);
    EffortBounds e = EffortRange(c.f);
    EXPECT_EQ(e.Lo, c.effort.Lo);
    EXPECT_EQ(e.Hi, c.effort.Hi);
    EXPECT_EQ(e.Known, c.effort.Known);
    EXPECT_EQ(Extension(c.f), c.ext);
  }
  EXPECT_EQ(EncodeFormats, (std::array<std::string_view, 5>{"jpeg", "png", "webp", "avif", "jxl"}));
}

TEST(FormatRules, OutputSizeLimits) {
  struct Case {
    std::string_view f;
    std::string_view mode;
    int64_t w, h;
    std::string err;  // empty: the size passes
  };
  // In lossy mode WebP's message names the 100 000 000-pixel bound as well as the sides.
  const std::string webpLossy = "(the limit is 16383 × 16383 and 100000000 pixels in lossy mode)";
  // 16383 × 6103 is 99 985 449 pixels and passes, while 16383 × 6104 is 100 001 832 and fails: 100
  // 000 000 / 6104 rounds down to 16382, which is below 16383. AVIF's 16384 × 2176 hits 35 651 584
  // exactly and passes. png, jxl and keep set no bound.
  const Case cases[] = {
      {"webp", kLossless, 16383, 16383, ""},
      {"webp", kLossless, 16384, 1,
       "output too large for WebP: 16384 × 1 pixels (the limit is 16383 × 16383)"},
      {"webp", kLossless, 60000, 60000,
       "output too large for WebP: 60000 × 60000 pixels (the limit is 16383 × 16383)"},
      // Lossy WebP holds fewer pixels than its sides allow.
      {"webp", kLossy, 10000, 10000, ""},
      {"webp", kLossy, 16383, 6103, ""},
      {"webp", kLossy, 16383, 6104, "output too large for WebP: 16383 × 6104 pixels " + webpLossy},
      {"webp", kLossy, 10001, 10000, "output too large for WebP: 10001 × 10000 pixels " + webpLossy},
      {"webp", kLossy, 16383, 16383, "output too large for WebP: 16383 × 16383 pixels " + webpLossy},
      {"webp", kLossy, 16384, 1, "output too large for WebP: 16384 × 1 pixels " + webpLossy},
      {"jpeg", kLossy, 65500, 65500, ""},
      {"jpeg", kLossy, 1, 65501,
       "output too large for JPEG: 1 × 65501 pixels (the limit is 65500 × 65500)"},
      {"avif", kLossy, 16384, 2176, ""},
      {"avif", kLossless, 4352, 8192, ""},
      {"avif", kLossy, 16384, 2177,
       "output too large for AVIF: 16384 × 2177 pixels (the limit is 16384 × 8704 and 35651584 "
       "pixels)"},
      {"avif", kLossless, 8, 8705,
       "output too large for AVIF: 8 × 8705 pixels (the limit is 16384 × 8704 and 35651584 pixels)"},
      {"avif", kLossy, 16385, 8,
       "output too large for AVIF: 16385 × 8 pixels (the limit is 16384 × 8704 and 35651584 pixels)"},
      {"png", kLossy, 10'000'000, 10'000'000, ""},
      {"jxl", kLossy, 10'000'000, 10'000'000, ""},
      {"keep", kLossy, 10'000'000, 10'000'000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}x{}", c.f, c.mode, c.w, c.h));
    auto r = CheckOutputSize(c.f, c.mode, c.w, c.h);
    // An empty expected message means the size passes.
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(FormatRules, OutputFormat) {
  Settings s = Base();
  s.Format = "keep";
  EXPECT_EQ(s.OutputFormat("webp"), "webp");
  s.Format = "avif";
  EXPECT_EQ(s.OutputFormat("webp"), "avif");
  EXPECT_EQ(s.OutputFormat("png"), "avif");
}

// Writing 11 through each pointer must land in that format's own Quality field.
TEST(FormatRules, QualityAndEffortFields) {
  Settings s = Base();
  for (auto f : EncodeFormats) {
    int64_t* q = s.QualityField(f);
    ASSERT_NE(q, nullptr) << f;
    *q = 11;
  }
  EXPECT_EQ(s.JPEG.Quality, 11);
  EXPECT_EQ(s.PNG.Quality, 11);
  EXPECT_EQ(s.WebP.Quality, 11);
  EXPECT_EQ(s.AVIF.Quality, 11);
  EXPECT_EQ(s.JXL.Quality, 11);
  EXPECT_EQ(s.QualityField("keep"), nullptr);

  // PNG's effort is its Compression field.
  EXPECT_EQ(s.EffortField("png"), &s.PNG.Compression);
  EXPECT_EQ(s.EffortField("webp"), &s.WebP.Effort);
  EXPECT_EQ(s.EffortField("avif"), &s.AVIF.Effort);
  EXPECT_EQ(s.EffortField("jxl"), &s.JXL.Effort);
  // jpeg has no effort field, and "gif" is not in the table at all.
  EXPECT_EQ(s.EffortField("jpeg"), nullptr);
  EXPECT_EQ(s.EffortField("gif"), nullptr);

  // The read-only lookups reach the same fields.
  const Settings& c = s;
  // The const lookups return the same addresses as the non-const ones.
  EXPECT_EQ(c.QualityField("avif"), &s.AVIF.Quality);
  EXPECT_EQ(c.EffortField("png"), &s.PNG.Compression);
  EXPECT_EQ(c.EffortField("jpeg"), nullptr);
  EXPECT_EQ(c.QualityField("keep"), nullptr);
}

TEST(FormatRules, TableFollowsEncodeFormats) {
  ASSERT_EQ(Formats().size(), EncodeFormats.size());
  for (size_t i = 0; i < EncodeFormats.size(); ++i) {
    EXPECT_EQ(Formats()[i].Name, EncodeFormats[i]);
    // FindFormat points into the same table Formats exposes, not a copy.
    EXPECT_EQ(FindFormat(EncodeFormats[i]), &Formats()[i]);
  }
  EXPECT_EQ(FindFormat("keep"), nullptr);
  EXPECT_EQ(FindFormat("JPEG"), nullptr);
  EXPECT_EQ(FindFormat("jxl")->DisplayName, "JPEG XL");
  EXPECT_EQ(FindFormat("webp")->DisplayName, "WebP");
}

// Code compares the string fields against these names, so they must spell
// the values of the JSON form exactly.
TEST(Names, SpellTheJSONValues) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {kKeep, "keep"},   {kJpeg, "jpeg"},   {kPng, "png"},           {kWebp, "webp"},
      {kAvif, "avif"},   {kJxl, "jxl"},     {kLossy, "lossy"},       {kLossless, "lossless"},
      {kStrip, "strip"}, {kICC, "icc"},     {kAll, "all"},           {kNone, "none"},
      {kFit, "fit"},     {kFill, "fill"},   {kExact, "exact"},       {k444, "444"},
      {k420, "420"},
  };
  // Each constant must equal the text the JSON form uses.
  for (const auto& [name, text] : cases) EXPECT_EQ(name, text);
}

}  // namespace
}  // namespace settings
