/*
 * Tests the dependency check: the probe image itself, firstLine, one check against this machine's
 * libvips, and checks run through detail::check with chosen versions, saver options and probe
 * functions, so every branch of the result can be reached.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deps/deps.h"
#include "deps/detail.h"
#include "pipeline/pipeline.h"
#include "vips/binding.h"

namespace deps {
namespace {

using detail::check;
using detail::probePNG;

const char* const kFormats[] = {"jpeg", "png", "webp", "avif", "jxl"};

class CheckTest : public ::testing::Test {
 protected:
  // Check needs a started engine, so the suite starts it once before any test.
  static void SetUpTestSuite() { ASSERT_TRUE(pipeline::Init().has_value()); }
};

// Turns text into raw bytes, used as a probe that is not a PNG.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(CheckTest, ProbeImageIsThePartlyTransparentGradient) {
  auto png = probePNG();
  ASSERT_TRUE(png.has_value());
  // The first eight bytes must be the PNG file signature.
  ASSERT_GE(png->size(), 8u);
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
  auto img = vips::Load(*png);
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(img->Width(), 16);
  EXPECT_EQ(img->Height(), 16);
  EXPECT_EQ(img->Bands(), 4);
  EXPECT_EQ(img->BandFormat(), vips::FormatUChar);
  auto pix = img->Pixels();
  ASSERT_TRUE(pix.has_value());
  ASSERT_EQ(pix->size(), 1024u);
  for (size_t i = 0; i < pix->size(); ++i) {
    ASSERT_EQ((*pix)[i], (i * 7) % 256) << i;
    // Every fourth sample is alpha; it must be neither 0 nor 255, so every pixel is partly
    // transparent.
    if (i % 4 == 3) {
      ASSERT_NE((*pix)[i], 0) << i;
      ASSERT_NE((*pix)[i], 255) << i;
    }
  }
}

TEST(FirstLineTest, StopsAtTheFirstLineFeed) {
  EXPECT_EQ(detail::firstLine("one\ntwo\nthree"), "one");
  EXPECT_EQ(detail::firstLine("whole"), "whole");
  EXPECT_EQ(detail::firstLine("\nrest"), "");
  EXPECT_EQ(detail::firstLine("end\n"), "end");
  EXPECT_EQ(detail::firstLine(""), "");
}

// On this machine's libvips build every encoder works and every lossless
// mode is exact.
TEST_F(CheckTest, EverythingWorksOnThisBuild) {
  // The live image count must be back to this after the check, so the check leaves no image open.
  int64_t live = vips::LiveImages();
  Status st = Check();
  vips::VersionInfo v = vips::Version();
  EXPECT_EQ(st.Version, fmt::format("{}.{}.{}", v.Major, v.Minor, v.Micro));
  EXPECT_FALSE(st.TooOld);
  for (const char* f : kFormats) {
    EXPECT_TRUE(st.IsAvailable(f)) << f << ": " << st.LosslessProblem(f);
    EXPECT_EQ(st.LosslessProblem(f), "") << f;
  }
  EXPECT_TRUE(st.Problems.empty());
  EXPECT_TRUE(st.Lossless.empty());
  // The test ties the note to the version, so it relies on this build's WebP saver having the
  // exact option from 8.16 on and not before.
  if (v.Major == 8 && v.Minor < 16) {
    EXPECT_EQ(st.Notes.size(), 1u);
  } else {
    EXPECT_TRUE(st.Notes.empty());
  }
  EXPECT_EQ(vips::LiveImages(), live);
}

// The version decides TooOld; the WebP note follows the saver's "exact"
// option, as the encoder does, whatever the version says.
TEST_F(CheckTest, VersionDecidesTooOldAndTheSaverTheWebPNote) {
  struct Case {
    vips::VersionInfo v;
    bool exact;
    std::string text;
    bool tooOld;
    bool note;
  };
  // 8.14.2 with exact false is too old and noted; 8.16.1 without the option still gets the note;
  // 7.99.0 with the option is too old but has no note.
  const Case cases[] = {
      {{7, 99, 0}, true, "7.99.0", true, false},
      {{8, 14, 2}, false, "8.14.2", true, true},
      {{8, 15, 0}, false, "8.15.0", false, true},
      {{8, 15, 3}, true, "8.15.3", false, false},
      {{8, 16, 0}, true, "8.16.0", false, false},
      {{8, 16, 1}, false, "8.16.1", false, true},
      {{9, 0, 1}, true, "9.0.1", false, false},
  };
  for (const auto& c : cases) {
    // probePNG makes these real checks, so the note also needs WebP to encode on this machine.
    Status st = check(c.v, c.exact, probePNG);
    EXPECT_EQ(st.Version, c.text);
    EXPECT_EQ(st.TooOld, c.tooOld) << c.text;
    if (c.note) {
      ASSERT_EQ(st.Notes.size(), 1u) << c.text;
      EXPECT_EQ(st.Notes[0],
                "lossless WebP: images with fully transparent pixels fail verification on "
                "libvips < 8.16 (their hidden colour is not kept); opaque images are fine");
    } else {
      EXPECT_TRUE(st.Notes.empty()) << c.text;
    }
  }
}

TEST_F(CheckTest, UndecodableProbeMakesEveryFormatAProblem) {
  int64_t live = vips::LiveImages();
  // The probe is made but is not a PNG, so the decode fails and every format gets that error.
  Status st = check({8, 15, 0}, false, [] { return base::Result<std::vector<uint8_t>>(bytes("nope")); });
  EXPECT_TRUE(st.Available.empty());
  EXPECT_TRUE(st.Lossless.empty());
  EXPECT_TRUE(st.Notes.empty());
  ASSERT_EQ(st.Problems.size(), 5u);
  // The expected text comes from libvips's own error for the same bytes, so the test does not
  // depend on its wording.
  auto want = vips::Load(bytes("nope"));
  ASSERT_FALSE(want.has_value());
  for (const char* f : kFormats) {
    EXPECT_EQ(st.Problems[f], "cannot decode a test PNG: " + want.error().Message()) << f;
  }
  EXPECT_EQ(vips::LiveImages(), live);
}

TEST_F(CheckTest, ProbeThatCannotBeMadeIsReportedWhole) {
  // A probe that cannot be made ends the check the same way; unlike encode and lossless errors,
  // the whole multi-line message is kept.
  Status st = check({8, 16, 1}, true, [] -> base::Result<std::vector<uint8_t>> {
    return base::Fail("png encode: out of memory\nsecond line");
  });
  for (const char* f : kFormats) {
    EXPECT_EQ(st.Problems[f], "cannot decode a test PNG: png encode: out of memory\nsecond line");
  }
}

// The lossless probes get their own fresh test image; when those fail, each
// format gets its own wording with the first line of the error.
TEST_F(CheckTest, FailedLosslessProbesAreWordedPerFormat) {
  for (bool exact : {false, true}) {
    int calls = 0;
    // The first probe is real, so every test encode succeeds; each later lossless probe fails with
    // a two-line error.
    Status st = check({8, 16, 1}, exact, [&]() -> base::Result<std::vector<uint8_t>> {
      if (calls++ == 0) return probePNG();
      return base::Fail("broken probe\nmore detail");
    });
    EXPECT_EQ(calls, 5);  // the test encodes' image, then png, webp, avif, jxl
    for (const char* f : kFormats) EXPECT_TRUE(st.IsAvailable(f)) << f;
    // jpeg has no lossless mode, so it is not probed and gets no Lossless entry.
    EXPECT_FALSE(st.Lossless.contains("jpeg"));
    EXPECT_EQ(st.Lossless["png"], "not exact with this build: broken probe");
    EXPECT_EQ(st.Lossless["jxl"], "not exact with this build: broken probe");
    EXPECT_EQ(st.Lossless["avif"],
              "this libheif build does not encode AVIF exactly losslessly (broken probe); needs a "
              "newer libheif (README: AVIF lossless)");
    // Only WebP's wording depends on the exact option; with it, WebP falls back to the generic
    // form.
    if (!exact) {
      EXPECT_EQ(st.Lossless["webp"],
                "libvips < 8.16 cannot keep colour under fully transparent pixels in lossless "
                "WebP; upgrade libvips (README: build from source)");
    } else {
      EXPECT_EQ(st.Lossless["webp"], "not exact with this build: broken probe");
    }
    EXPECT_EQ(st.LosslessProblem("png"), "not exact with this build: broken probe");
  }
}

}  // namespace
}  // namespace deps
