/*
 * Tests Status's report text and its queries on hand-built Status values, so no libvips is needed.
 * Each report test compares the whole printed text, which pins the check marks, the column
 * padding, the order of formats and whether the install hint for the given platform is appended.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "deps/deps.h"
#include "platform/platform.h"

namespace deps {
namespace {

// What Print writes, as text.
std::string printed(const Status& st, const platform::Platform& p) {
  // open_memstream collects what Print writes; buf and len are valid once the stream is closed,
  // and buf is then freed here.
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  // A failed stream returns text that no expectation matches, so the test fails instead of
  // crashing.
  if (f == nullptr) return "<open_memstream failed>";
  st.Print(f, p);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// Platforms whose install hints the expected texts quote.
const platform::Platform kMac{"darwin", "", ""};
const platform::Platform kDebian12{"linux", "debian", "12"};

// The hint printed for kMac when something needs fixing, with its leading blank line.
const std::string kBrewFix =
    "\n"
    "To fix:\n"
    "  brew install vips pkg-config\n"
    "  (Homebrew's vips includes libheif+aom for AVIF, libjxl, libwebp, libspng and "
    "libimagequant.)\n";

// Every format available and nothing else set, which prints no fix.
Status allWorking(std::string version) {
  Status st;
  st.Version = std::move(version);
  for (const char* f : {"jpeg", "png", "webp", "avif", "jxl"}) st.Available[f] = true;
  return st;
}

const std::string kWebPNote =
    "lossless WebP: images with fully transparent pixels fail verification on libvips < 8.16 "
    "(their hidden colour is not kept); opaque images are fine";

// No notes, problems or TooOld, so the report ends after the JXL line.
TEST(PrintTest, EverythingWorks) {
  EXPECT_EQ(printed(allWorking("8.16.1"), kMac),
            "libvips 8.16.1 ✓\n"
            "  JPEG  ✓\n"
            "  PNG   ✓\n"
            "  WEBP  ✓\n"
            "  AVIF  ✓\n"
            "  JXL   ✓\n");
}

// A note is printed after the formats but adds no fix section.
TEST(PrintTest, NotesAloneNeedNoFix) {
  Status st = allWorking("8.15.3");
  st.Notes.push_back(kWebPNote);
  EXPECT_EQ(printed(st, kMac),
            "libvips 8.15.3 ✓\n"
            "  JPEG  ✓\n"
            "  PNG   ✓\n"
            "  WEBP  ✓\n"
            "  AVIF  ✓\n"
            "  JXL   ✓\n"
            "  note: " + kWebPNote + "\n");
}

// TooOld alone brings the fix even though every format works.
TEST(PrintTest, TooOld) {
  Status st = allWorking("8.14.2");
  st.TooOld = true;
  st.Notes.push_back(kWebPNote);
  EXPECT_EQ(printed(st, kMac),
            "libvips 8.14.2 — TOO OLD (need ≥ 8.15)\n"
            "  JPEG  ✓\n"
            "  PNG   ✓\n"
            "  WEBP  ✓\n"
            "  AVIF  ✓\n"
            "  JXL   ✓\n"
            "  note: " + kWebPNote + "\n" + kBrewFix);
}

TEST(StatusTest, UnusableFormatsOfABatch) {
  Status st = allWorking("8.15.0");
  st.Available.erase("avif");
  st.Problems["avif"] = "no AV1 encoder";
  st.Lossless["webp"] = "hidden colour lost";
  // "keep" is no output format, so Unusable leaves it out in both calls.
  const std::vector<std::string> formats = {"avif", "jpeg", "keep", "png", "webp"};

  // Without lossless, only the unavailable avif counts; the webp Lossless entry is ignored.
  auto lossy = st.Unusable(formats, false);
  ASSERT_EQ(lossy.size(), 1u);
  EXPECT_EQ(lossy[0].Format, "avif");
  EXPECT_FALSE(lossy[0].Lossless);
  EXPECT_EQ(lossy[0].Reason, "no AV1 encoder");

  // With lossless, webp joins through its Lossless entry, while png has none and stays usable; the
  // order follows formats.
  auto lossless = st.Unusable(formats, true);
  ASSERT_EQ(lossless.size(), 2u);
  EXPECT_EQ(lossless[0].Format, "avif");
  EXPECT_EQ(lossless[1].Format, "webp");
  EXPECT_TRUE(lossless[1].Lossless);
  EXPECT_EQ(lossless[1].Reason, "hidden colour lost");

  // No Problems and no Lossless entries, so nothing is unusable.
  EXPECT_TRUE(allWorking("8.16.0").Unusable(formats, true).empty());
}

TEST(PrintTest, MissingFormatsAndLosslessProblems) {
  Status st;
  st.Version = "8.15.0";
  st.Available["jpeg"] = true;
  st.Available["png"] = true;
  st.Available["webp"] = true;
  st.Problems["avif"] =
      "not available in this libvips build (avif encode: Unsupported compression)";
  st.Problems["jxl"] = "";  // a problem without words still prints its line
  st.Lossless["webp"] =
      "libvips < 8.16 cannot keep colour under fully transparent pixels in lossless WebP; "
      "upgrade libvips (README: build from source)";
  st.Lossless["png"] = "not exact with this build: LOSSLESS VERIFICATION FAILED: pixel 3";
  // Debian 12 gets the generic install hint; the empty jxl reason leaves a trailing space after
  // the cross.
  EXPECT_EQ(printed(st, kDebian12),
            "libvips 8.15.0 ✓\n"
            "  JPEG  ✓\n"
            "  PNG   ✓ lossy · ✗ lossless: not exact with this build: LOSSLESS VERIFICATION "
            "FAILED: pixel 3\n"
            "  WEBP  ✓ lossy · ✗ lossless: libvips < 8.16 cannot keep colour under fully "
            "transparent pixels in lossless WebP; upgrade libvips (README: build from source)\n"
            "  AVIF  ✗ not available in this libvips build (avif encode: Unsupported "
            "compression)\n"
            "  JXL   ✗ \n"
            "\n"
            "To fix:\n"
            "  Install libvips ≥ 8.15 with libheif (AV1 encoder), libjxl, libwebp, libspng and "
            "libimagequant.\n");
}

TEST(PrintTest, OnlyALosslessProblemAddsTheFix) {
  Status st = allWorking("9.0.0");
  st.Lossless["avif"] =
      "this libheif build does not encode AVIF exactly losslessly (LOSSLESS VERIFICATION "
      "FAILED: x); needs a newer libheif (README: AVIF lossless)";
  // A Lossless entry with every format available still appends the fix; Ubuntu 22.04 gets the
  // build-from-source hint.
  EXPECT_EQ(printed(st, {"linux", "ubuntu", "22.04"}),
            "libvips 9.0.0 ✓\n"
            "  JPEG  ✓\n"
            "  PNG   ✓\n"
            "  WEBP  ✓\n"
            "  AVIF  ✓ lossy · ✗ lossless: this libheif build does not encode AVIF exactly "
            "losslessly (LOSSLESS VERIFICATION FAILED: x); needs a newer libheif (README: AVIF "
            "lossless)\n"
            "  JXL   ✓\n"
            "\n"
            "To fix:\n"
            "  Ubuntu 22.04 ships libvips older than 8.15, which zarn needs.\n"
            "  Build libvips from source instead: see README.md, section \"Building libvips "
            "from source\".\n");
}

TEST(PrintTest, NothingAvailable) {
  Status st;
  st.Version = "8.16.1";
  // The shape check produces when the probe cannot be decoded: only Problems, one per format.
  for (const char* f : {"jpeg", "png", "webp", "avif", "jxl"}) {
    st.Problems[f] = "cannot decode a test PNG: decode: not a known file format";
  }
  EXPECT_EQ(printed(st, {"linux", "debian", "13"}),
            "libvips 8.16.1 ✓\n"
            "  JPEG  ✗ cannot decode a test PNG: decode: not a known file format\n"
            "  PNG   ✗ cannot decode a test PNG: decode: not a known file format\n"
            "  WEBP  ✗ cannot decode a test PNG: decode: not a known file format\n"
            "  AVIF  ✗ cannot decode a test PNG: decode: not a known file format\n"
            "  JXL   ✗ cannot decode a test PNG: decode: not a known file format\n"
            "\n"
            "To fix:\n"
            "  sudo apt install build-essential pkg-config libvips-dev libheif-plugin-aomenc\n"
            "  (libheif-plugin-aomenc provides the AV1 encoder AVIF output needs.)\n"
            "  If a format is still missing, build libvips from source (README.md).\n");
}

TEST(LosslessProblemTest, ProblemsThenLossless) {
  Status st;
  st.Available["png"] = true;
  st.Available["webp"] = true;
  st.Lossless["webp"] = "not exact";
  st.Problems["avif"] = "no encoder";
  // avif is unavailable, so its Problems entry wins over its Lossless entry.
  st.Lossless["avif"] = "ignored while unavailable";
  // Available with no Lossless entry gives empty text.
  EXPECT_EQ(st.LosslessProblem("png"), "");
  EXPECT_EQ(st.LosslessProblem("webp"), "not exact");
  EXPECT_EQ(st.LosslessProblem("avif"), "no encoder");
  EXPECT_EQ(st.LosslessProblem("jxl"), "");  // unknown everywhere: nothing to say
}

}  // namespace
}  // namespace deps
