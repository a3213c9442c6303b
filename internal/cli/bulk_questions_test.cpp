/*
 * Runs parsePerFormat on accepted and refused texts and checks formatOptions labels.
 * applyCompression and promptCore run with kNobody, so each open question becomes a "missing
 * --flag" error. Settings start from settings::Base(), and flags come from parsed, whose has()
 * decides which questions remain.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/bulk_questions.h"
#include "cli/bulk_testing.h"

namespace cli::detail {
namespace {

// Non-interactive, so every a.need fails, and the upscale and quality-method questions are skipped
// entirely.
const asker kNobody{.interactive = false};

TEST(ParsePerFormatTest, Cases) {
  struct Case {
    std::string text;
    int64_t all;
    std::map<std::string, int64_t> per;
    std::string err;
  };
  // An empty err column means success. In error rows the all and per columns are not checked.
  const Case cases[] = {
      {"", -1, {}, ""},
      {"80", 80, {}, ""},
      {"-3", -3, {}, ""},
      {"+7", 7, {}, ""},
      {"jpeg=82,webp=78", -1, {{"jpeg", 82}, {"webp", 78}}, ""},
      {" png=9 , jxl=-2 ", -1, {{"png", 9}, {"jxl", -2}}, ""},
      {"avif=1,avif=2", -1, {{"avif", 2}}, ""},
      {"jpeg=82,", 0, {}, "cannot parse \"\"; use a number or format=number pairs"},
      {"jpeg =82", 0, {}, "unknown format \"jpeg \""},
      {"jpeg= 82", 0, {}, "cannot parse \"jpeg= 82\"; use a number or format=number pairs"},
      {"JPEG=82", 0, {}, "unknown format \"JPEG\""},
      {" 80 ", 0, {}, "cannot parse \" 80 \"; use a number or format=number pairs"},
      {"gif=3", 0, {}, "unknown format \"gif\""},
      {"=3", 0, {}, "unknown format \"\""},
      {"webp=x", 0, {}, "cannot parse \"webp=x\"; use a number or format=number pairs"},
  };
  for (const auto& c : cases) {
    auto r = parsePerFormat(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->all, c.all) << c.text;
    EXPECT_EQ(r->per, c.per) << c.text;
  }
}

TEST(FormatOptionsTest, MarksUnavailableFormats) {
  deps::Status st;
  // Available has no avif entry, so IsAvailable("avif") is false and its Problems text is appended
  // to the label.
  st.Available = {{"jpeg", true}, {"png", true}, {"webp", true}, {"jxl", true}};
  st.Problems = {{"avif", "not available in this libvips build (no AV1 encoder)"}};
  auto options = formatOptions(st, true);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& o : options) got.emplace_back(o.label, o.value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"Keep original format", "keep"},
      {"JPEG", "jpeg"},
      {"PNG", "png"},
      {"WebP", "webp"},
      {"AVIF (unavailable: not available in this libvips build (no AV1 encoder))", "avif"},
      {"JPEG XL", "jxl"},
  };
  EXPECT_EQ(got, want);
  // Without Keep, the first option is the first encode format.
  EXPECT_EQ(formatOptions(st, false).front().value, "jpeg");
}

TEST(ApplyCompressionTest, OneQualityForEveryFormat) {
  auto f = parsed({"-quality=80"});
  auto s = settings::Base();
  s.Mode = "lossy";
  ASSERT_TRUE(applyCompression(s, *f, kNobody, {"jpeg", "png"}, false).has_value());
  EXPECT_EQ(s.JPEG.Quality, 80);
  EXPECT_EQ(s.PNG.Quality, 80);
  // A lossy PNG outside a preset gets its palette turned on.
  EXPECT_TRUE(s.PNG.Palette);
}

TEST(ApplyCompressionTest, PerFormatValuesLeaveOtherFormatsAlone) {
  auto f = parsed({"-quality=jpeg=82,webp=78"});
  auto s = settings::Base();
  s.Mode = "lossy";
  // avif has no map entry and all is -1, so the settings equal the base with mode lossy.
  ASSERT_TRUE(applyCompression(s, *f, kNobody, {"avif"}, false).has_value());
  EXPECT_EQ(s, [] {
    auto b = settings::Base();
    b.Mode = "lossy";
    return b;
  }());
}

TEST(ApplyCompressionTest, NegativeNumberCountsAsGivenButChangesNothing) {
  auto f = parsed({"-quality=-1"});
  auto s = settings::Base();
  s.Mode = "lossy";
  auto before = s;
  // "-1" parses as a single number but fails the all >= 0 check. f.has("quality") still suppresses
  // every question.
  ASSERT_TRUE(applyCompression(s, *f, kNobody, {"jpeg", "webp"}, false).has_value());
  EXPECT_EQ(s, before);
}

TEST(ApplyCompressionTest, EffortFlag) {
  {
    auto f = parsed({"-effort=9"});
    auto s = settings::Base();
    s.Mode = "lossless";
    ASSERT_TRUE(applyCompression(s, *f, kNobody, {"webp"}, false).has_value());
    EXPECT_EQ(s.WebP.Effort, 9);
    // The effort is stored as given without a range check. Validate then reports an error naming
    // webp.effort.
    EXPECT_NE(s.Validate().error().Message().find("webp.effort"), std::string::npos);
  }
  {
    auto f = parsed({"-effort=png=9"});
    auto s = settings::Base();
    s.Mode = "lossless";
    ASSERT_TRUE(applyCompression(s, *f, kNobody, {"webp"}, false).has_value());
    // An entry for png leaves webp's effort at its base value.
    EXPECT_EQ(s.WebP.Effort, settings::Base().WebP.Effort);
  }
}

TEST(ApplyCompressionTest, MissingValuesWithoutATerminal) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    std::vector<std::string> formats;
    std::string err;  // empty: succeeds
  };
  const Case cases[] = {
      {{}, "lossy", {"jpeg"}, "missing --quality (running non-interactively)"},
      {{}, "lossless", {"png"}, "missing --effort (running non-interactively)"},
      {{}, "lossless", {"jpeg"}, ""},
      {{"-target-score=85"}, "lossy", {"jpeg", "png"}, "missing --quality (running non-interactively)"},
      {{"-target-score=85", "-quality=png=70"}, "lossy", {"jpeg", "png"}, ""},
      {{"-quality=jpeg=82,"}, "lossy", {"jpeg"}, "--quality: cannot parse \"\"; use a number or format=number pairs"},
      {{"-effort=x"}, "lossless", {"png"}, "--effort: cannot parse \"x\"; use a number or format=number pairs"},
  };
  for (const auto& c : cases) {
    auto f = parsed(c.args);
    auto s = settings::Base();
    s.Mode = c.mode;
    // applyCompression reads s.Target rather than the flag, so the case sets it from the parsed
    // score first.
    if (f->has("target-score")) {
      s.Target.Enabled = f->targetScore > 0;
      s.Target.Score = f->targetScore;
    }
    auto st = applyCompression(s, *f, kNobody, c.formats, false);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.err;
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

TEST(ApplyCompressionTest, PresetsAskNothingAndKeepTheirPalette) {
  auto f = parsed({});
  auto s = settings::Base();
  s.Mode = "lossy";
  s.PNG.Palette = false;
  // A preset run without --quality leaves the palette off.
  ASSERT_TRUE(applyCompression(s, *f, kNobody, {"jpeg", "png"}, true).has_value());
  EXPECT_FALSE(s.PNG.Palette);

  auto withQuality = parsed({"-quality=60"});
  // Adding --quality to a preset run turns the palette on and sets the quality.
  ASSERT_TRUE(applyCompression(s, *withQuality, kNobody, {"png"}, true).has_value());
  EXPECT_TRUE(s.PNG.Palette);
  EXPECT_EQ(s.PNG.Quality, 60);
}

TEST(PromptCoreTest, MissingValuesWithoutATerminal) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "missing --format (running non-interactively)"},
      {{"-format=webp"}, "missing --mode (running non-interactively)"},
      {{"-format=jpeg"}, "missing --metadata (running non-interactively)"},
      {{"-format=jpeg", "-metadata=strip"}, "missing --fit (running non-interactively)"},
      {{"-format=png", "-mode=lossy", "-metadata=all", "-fit=fill"},
       "missing --width (running non-interactively)"},
      {{"-format=png", "-mode=lossy", "-metadata=all", "-fit=fill", "-width=5"},
       "missing --height (running non-interactively)"},
      {{"-format=png", "-mode=lossy", "-metadata=all", "-fit=none"}, ""},
      {{"-format=png", "-mode=lossy", "-metadata=all", "-fit=fit", "-width=0", "-height=0"}, ""},
  };
  deps::Status st;
  for (const auto& c : cases) {
    auto f = parsed(c.args);
    auto s = settings::Base();
    // promptCore reads s.Format and s.Resize.Fit rather than the flags, so each case copies them
    // in first.
    if (f->has("format")) s.Format = f->format;
    if (f->has("fit")) s.Resize.Fit = f->fit;
    auto r = promptCore(s, *f, kNobody, st);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(PromptCoreTest, JpegIsAlwaysLossy) {
  auto f = parsed({"-format=jpeg", "-metadata=strip", "-fit=none"});
  auto s = settings::Base();
  s.Format = "jpeg";
  ASSERT_TRUE(promptCore(s, *f, kNobody, deps::Status{}).has_value());
  EXPECT_EQ(s.Mode, "lossy");
}

}  // namespace
}  // namespace cli::detail
