/*
 * Tests the image operations of the vips wrapper and the pixel and metadata helpers around them.
 * Each test builds small images with the test helpers, runs an operation and checks its size,
 * bands, band format, pixel bytes or exact error message. Results are unwrapped with
 * VIPS_ASSIGN_OR_FAIL. Several tests also check that the input image is left unchanged by the
 * operation.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/testimages.h"

namespace vips {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every test runs under the leak-checked fixture, so a handle left open after the body fails the
// test even when all its assertions pass.
class OpsTest : public test::LeakCheckedTest {};

// The mean absolute difference of two equally sized 8-bit pixel buffers.
double meanDiff(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  // The loop stops at the shorter buffer, so a size mismatch already reported above cannot read
  // past either end. The bytes promote to int before subtracting, so 10 and 250 add 240 rather
  // than a wrapped value.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(a[i] - b[i]);
  // An empty first buffer returns 0 instead of dividing by zero.
  return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// Tags a 3x2 grey pattern with each EXIF orientation from 1 to 8, turns it upright and compares
// every output sample with the stored sample the table maps to it.
TEST_F(OpsTest, AutoRotateAllOrientations) {
  constexpr int W = 3, H = 2;
  Image grey = test::Pattern(W, H, 1, FormatUChar, InterpBW);
  VIPS_ASSIGN_OR_FAIL(in, grey.Pixels());
  auto at = [&](int x, int y) { return test::SampleAt(in, W, x, y); };
  struct Case {
    int orientation;
    bool swap;
    // The stored sample that shows at (x, y) once upright.
    std::function<int(int, int)> source;
  };
  // For orientation 6, output (1,0) reads at(0, H-1-1) = at(0,0). For orientation 8, output (0,0)
  // reads at(W-1-0, 0) = at(2,0).
  const Case cases[] = {
      {1, false, [&](int x, int y) { return at(x, y); }},
      {2, false, [&](int x, int y) { return at(W - 1 - x, y); }},
      {3, false, [&](int x, int y) { return at(W - 1 - x, H - 1 - y); }},
      {4, false, [&](int x, int y) { return at(x, H - 1 - y); }},
      {5, true, [&](int x, int y) { return at(y, x); }},
      {6, true, [&](int x, int y) { return at(y, H - 1 - x); }},
      {7, true, [&](int x, int y) { return at(W - 1 - y, H - 1 - x); }},
      {8, true, [&](int x, int y) { return at(W - 1 - y, x); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    Image oriented = test::WithInt(grey, "orientation", c.orientation);
    VIPS_ASSIGN_OR_FAIL(upright, oriented.AutoRotate());
    // Orientations 5 to 8 transpose the image, so the 3x2 input comes out 2 wide and 3 high.
    const int w = c.swap ? H : W, h = c.swap ? W : H;
    ASSERT_EQ(upright.Width(), w);
    ASSERT_EQ(upright.Height(), h);
    VIPS_ASSIGN_OR_FAIL(out, upright.Pixels());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) EXPECT_EQ(test::SampleAt(out, w, x, y), c.source(x, y));
    }
  }
}

// Orientation 6 turns a 40x20 JPEG into 20x40, while the loaded image keeps its own width.
TEST_F(OpsTest, AutoRotateOfOrientedJPEG) {
  VIPS_ASSIGN_OR_FAIL(img, Load(test::OrientedJPEG(40, 20, 6)));
  VIPS_ASSIGN_OR_FAIL(upright, img.AutoRotate());
  EXPECT_EQ(upright.Width(), 20);
  EXPECT_EQ(upright.Height(), 40);
  EXPECT_EQ(img.Width(), 40);  // the input is untouched
}

// The three-band case takes Resize's plain path. The others take the alpha path, where the final
// cast must bring back the input's band format, such as 16-bit for RGBA.
TEST_F(OpsTest, ResizeKeepsBandsAndFormat) {
  struct Case {
    const char* name;
    int bands;
    std::int64_t format;
    std::int64_t interp;
  };
  const Case cases[] = {
      {"rgb", 3, FormatUChar, InterpSRGB},
      {"rgba 8-bit", 4, FormatUChar, InterpSRGB},
      {"rgba 16-bit", 4, FormatUShort, InterpRGB16},
      {"grey alpha", 2, FormatUChar, InterpBW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = test::Pattern(40, 30, c.bands, c.format, c.interp);
    VIPS_ASSIGN_OR_FAIL(half, img.Resize(0.5, 0.5));
    EXPECT_EQ(half.Width(), 20);
    EXPECT_EQ(half.Height(), 15);
    EXPECT_EQ(half.Bands(), c.bands);
    EXPECT_EQ(half.BandFormat(), c.format);
    VIPS_ASSIGN_OR_FAIL(px, half.Pixels());
    // Bytes are width times height times bands times bytes per sample. For 16-bit RGBA that is
    // 20*15*4*2 = 2400.
    EXPECT_EQ(px.size(), 20u * 15 * c.bands * (c.format == FormatUShort ? 2 : 1));
  }
  // With unequal scales only the width halves.
  VIPS_ASSIGN_OR_FAIL(wide, test::RGB(40, 30).Resize(0.5, 1.0));
  EXPECT_EQ(wide.Width(), 20);
  EXPECT_EQ(wide.Height(), 30);
}

TEST_F(OpsTest, ResizeWithAlphaDoesNotBleedHiddenColour) {
  // Left half opaque green, right half fully transparent red.
  constexpr int W = 32, H = 8;
  Bytes px;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const bool left = x < W / 2;
      // Each pixel is RGBA: the left half is (0,255,0,255) and the right half is (255,0,0,0).
      px.insert(px.end(), {std::uint8_t(left ? 0 : 255), std::uint8_t(left ? 255 : 0), 0,
                           std::uint8_t(left ? 255 : 0)});
    }
  }
  Image model = test::RGB(1, 1);
  VIPS_ASSIGN_OR_FAIL(img, FromPixelsLike(px, W, H, 4, FormatUChar, InterpSRGB, model, true));
  VIPS_ASSIGN_OR_FAIL(half, img.Resize(0.5, 0.5));
  VIPS_ASSIGN_OR_FAIL(out, half.Pixels());
  // The output is 16 wide, so this loop covers the whole first row. Because Resize premultiplies,
  // fully transparent red pixels carry no weight, and red should stay near zero wherever a pixel
  // is visible.
  for (int x = 0; x < W / 2; ++x) {
    const std::size_t i = static_cast<std::size_t>(x) * 4;  // first row
    // Mostly transparent pixels near the edge are skipped, since only their alpha is checked to be
    // small.
    if (out[i + 3] > 64) {
      EXPECT_LT(out[i], 8) << "red bled into x=" << x;
    }
  }
}

// A scale of 1e6 makes the resize step fail. With four bands, premultiply has already succeeded by
// then, so the early return must release that intermediate. The "resize: " prefix shows which step
// failed.
TEST_F(OpsTest, FailedResizeReleasesItsIntermediates) {
  // The fixture checks that no handle is left open afterwards.
  for (int bands : {3, 4}) {
    SCOPED_TRACE(bands);
    Image img = test::Pattern(40, 30, bands, FormatUChar, InterpSRGB);
    auto r = img.Resize(1e6, 0.5);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("resize: ")) << r.error().Message();
  }
}

TEST_F(OpsTest, CropAndItsErrors) {
  Image grey = test::Pattern(10, 8, 1, FormatUChar, InterpBW);
  VIPS_ASSIGN_OR_FAIL(all, grey.Pixels());
  // Crop sample (0,0) is source (2,3), and crop sample (3,4) is source (5,7), the bottom-right
  // corner of the area.
  VIPS_ASSIGN_OR_FAIL(part, grey.Crop(2, 3, 4, 5));
  EXPECT_EQ(part.Width(), 4);
  EXPECT_EQ(part.Height(), 5);
  VIPS_ASSIGN_OR_FAIL(px, part.Pixels());
  EXPECT_EQ(test::SampleAt(px, 4, 0, 0), test::SampleAt(all, 10, 2, 3));
  EXPECT_EQ(test::SampleAt(px, 4, 3, 4), test::SampleAt(all, 10, 5, 7));

  // Left 8 plus width 4 reaches 12, past the width of 10. libvips refuses, and its message follows
  // the op name.
  auto outside = grey.Crop(8, 0, 4, 4);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().Message(), "crop: extract_area: bad extract area");
  // 2^32 does not fit an int, so toInt rejects it before libvips runs and names the argument and
  // its value.
  auto huge = grey.Crop(0, 0, std::int64_t{1} << 32, 1);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "crop: width 4294967296 is out of range");
}

// Sends an sRGB image through P3 and CMYK profiles, converts it back and checks the bands, the
// format and how close the pixels come to the original.
TEST_F(OpsTest, ICCToSRGB) {
  Image rgb = test::RGB(16, 16);
  VIPS_ASSIGN_OR_FAIL(want, rgb.Pixels());
  struct Case {
    const char* name;
    Image img;
    std::int64_t format;
  };
  // ICCToSRGB picks depth 16 for anything but 8-bit input, so the 16-bit case must come back as
  // FormatUShort.
  Case cases[] = {
      {"p3", test::ThroughProfile(rgb, "p3"), FormatUChar},
      {"cmyk", test::ThroughProfile(rgb, "cmyk"), FormatUChar},
      {"p3 16-bit", test::ThroughProfile(rgb, "p3", 16), FormatUShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.img.HasICC());
    VIPS_ASSIGN_OR_FAIL(srgb, c.img.ICCToSRGB());
    EXPECT_EQ(srgb.Bands(), 3);
    EXPECT_EQ(srgb.BandFormat(), c.format);
    // Pixels are compared only for 8-bit results, since the reference buffer holds 8-bit samples.
    if (c.format == FormatUChar) {
      VIPS_ASSIGN_OR_FAIL(got, srgb.Pixels());
      // Four-band CMYK input gets a looser bound of 12, against 2 for P3.
      EXPECT_LT(meanDiff(got, want), c.img.Bands() == 4 ? 12.0 : 2.0);
    }
  }
  // Confirms the CMYK case really reaches ICCToSRGB as CMYK input.
  EXPECT_EQ(cases[1].img.Interpretation(), InterpCMYK);
}

// Saving with KeepICC keeps the profile in the JPEG, so the loaded four-band CMYK image can be
// converted to three-band sRGB.
TEST_F(OpsTest, CMYKJPEGToSRGB) {
  Image cmyk = test::ThroughProfile(test::RGB(16, 16), "cmyk");
  VIPS_ASSIGN_OR_FAIL(jpeg, cmyk.SaveJPEG(95, SubsampleOff, false, false, KeepICC));
  VIPS_ASSIGN_OR_FAIL(loaded, Load(jpeg));
  EXPECT_EQ(loaded.Bands(), 4);
  EXPECT_EQ(loaded.Interpretation(), InterpCMYK);
  ASSERT_TRUE(loaded.HasICC());
  VIPS_ASSIGN_OR_FAIL(srgb, loaded.ICCToSRGB());
  EXPECT_EQ(srgb.Bands(), 3);
  EXPECT_EQ(srgb.Interpretation(), InterpSRGB);
}

// Converting to BW drops to one band, RGB16 changes the band format too, and Cast changes only the
// format: 8*8*3*2 = 384 bytes.
TEST_F(OpsTest, ColourspaceAndCast) {
  Image rgb = test::RGB(8, 8);
  VIPS_ASSIGN_OR_FAIL(grey, rgb.Colourspace(InterpBW));
  EXPECT_EQ(grey.Bands(), 1);
  EXPECT_EQ(grey.Interpretation(), InterpBW);
  VIPS_ASSIGN_OR_FAIL(rgb16, rgb.Colourspace(InterpRGB16));
  EXPECT_EQ(rgb16.BandFormat(), FormatUShort);
  VIPS_ASSIGN_OR_FAIL(wide, rgb.Cast(FormatUShort));
  EXPECT_EQ(wide.BandFormat(), FormatUShort);
  VIPS_ASSIGN_OR_FAIL(px, wide.Pixels());
  EXPECT_EQ(px.size(), 8u * 8 * 3 * 2);
}

// Materialize renders the lazy crop into memory, and both must give the same bytes. The full image
// is 10*10*3*2 = 600 bytes.
TEST_F(OpsTest, MaterializeAndPixels) {
  Image img = test::Pattern(10, 10, 3, FormatUShort, InterpRGB16);
  VIPS_ASSIGN_OR_FAIL(crop, img.Crop(1, 1, 8, 8));
  VIPS_ASSIGN_OR_FAIL(mem, crop.Materialize());
  VIPS_ASSIGN_OR_FAIL(a, crop.Pixels());
  VIPS_ASSIGN_OR_FAIL(b, mem.Pixels());
  EXPECT_EQ(a, b);
  VIPS_ASSIGN_OR_FAIL(full, img.Pixels());
  EXPECT_EQ(full.size(), 600u);
}

TEST_F(OpsTest, MemoryPixelsOnlyOfImagesInMemory) {
  Image img = test::Pattern(10, 10, 3, FormatUChar, InterpSRGB);
  VIPS_ASSIGN_OR_FAIL(crop, img.Crop(1, 1, 8, 8));
  // A crop is lazy, so it has no pixels in memory to view.
  EXPECT_TRUE(crop.MemoryPixels().empty()) << "a lazy image is never rendered in place";
  VIPS_ASSIGN_OR_FAIL(mem, crop.Materialize());
  VIPS_ASSIGN_OR_FAIL(want, mem.Pixels());
  const std::span<const std::uint8_t> view = mem.MemoryPixels();
  EXPECT_EQ(Bytes(view.begin(), view.end()), want);
  VIPS_ASSIGN_OR_FAIL(png, mem.SavePNG(1, false, 100, 256, 0, KeepNone));
  VIPS_ASSIGN_OR_FAIL(back, Load(png));
  // A freshly loaded PNG already offers its decoded pixels in memory.
  const std::span<const std::uint8_t> decoded = back.MemoryPixels();
  EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), want);
  EXPECT_TRUE(Image().MemoryPixels().empty());
}

// Both settings of the drop flag keep the string field and the resolution. Only the ICC profile
// follows the flag, and the pixels are always the supplied ones.
TEST_F(OpsTest, FromPixelsLikeCopiesMetadata) {
  Image model = test::WithString(
      test::WithResolution(test::ThroughProfile(test::RGB(10, 10), "p3"), 11.5, 3.25), "zarn-note",
      "kept");
  // Eight bytes of 77 fill a 4x2 one-band image.
  const Bytes px(4 * 2, 77);
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    VIPS_ASSIGN_OR_FAIL(img, FromPixelsLike(px, 4, 2, 1, FormatUChar, InterpBW, model, drop));
    EXPECT_EQ(img.Width(), 4);
    EXPECT_EQ(img.Height(), 2);
    EXPECT_EQ(img.Bands(), 1);
    EXPECT_EQ(img.Interpretation(), InterpBW);
    EXPECT_EQ(img.HasICC(), !drop);
    if (!drop) {
      EXPECT_EQ(test::ICCLength(img), test::ICCLength(model));
    }
    auto fields = img.Fields();
    EXPECT_EQ(fields["zarn-note"], "kept");
    EXPECT_DOUBLE_EQ(vips_image_get_xres(ImageAccess::Ref(img)), 11.5);
    EXPECT_DOUBLE_EQ(vips_image_get_yres(ImageAccess::Ref(img)), 3.25);
    VIPS_ASSIGN_OR_FAIL(back, img.Pixels());
    EXPECT_EQ(back, px);
  }
}

TEST_F(OpsTest, FromPixelsLikeAddsNoFieldTheModelLacks) {
  // Autorotation drops the turn but keeps the EXIF block, which still
  // records it: the copy must not bring the turn back from the block.
  VIPS_ASSIGN_OR_FAIL(loaded, Load(test::OrientedJPEG(40, 20, 6)));
  VIPS_ASSIGN_OR_FAIL(model, loaded.AutoRotate());
  VIPS_ASSIGN_OR_FAIL(px, model.Pixels());
  VIPS_ASSIGN_OR_FAIL(img, FromPixelsLike(px, 20, 40, 3, FormatUChar, InterpSRGB, model, false));
  // The same metadata; only where each image came from differs.
  auto fields = [](const Image& i) {
    auto f = i.Fields();
    // These fields record where each image came from, so they differ even when the metadata
    // matches.
    for (const char* own : {"filename", "xoffset", "yoffset"}) f.erase(own);
    return f;
  };
  EXPECT_FALSE(fields(model).contains("orientation"));
  EXPECT_EQ(fields(img), fields(model));
  VIPS_ASSIGN_OR_FAIL(jpeg, img.SaveJPEG(90, SubsampleOn, false, false, KeepAll));
  VIPS_ASSIGN_OR_FAIL(hdr, ReadHeader(jpeg));
  // Saving with KeepAll and reading the header gives orientation 1, so the turn is not written
  // back.
  EXPECT_EQ(hdr.Orientation, 1);
}

TEST_F(OpsTest, FromPixelsLikeErrors) {
  Image model = test::RGB(2, 2);
  // An empty buffer is refused with a fixed message.
  auto none = FromPixelsLike({}, 2, 2, 1, FormatUChar, InterpBW, model, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no pixels");
  const Bytes few(3, 0);
  // Three bytes fall short of the 2*2*1 = 4 needed. libvips fails with a real reason, not the
  // fallback text.
  auto small = FromPixelsLike(few, 2, 2, 1, FormatUChar, InterpBW, model, false);
  ASSERT_FALSE(small.has_value());
  EXPECT_TRUE(small.error().Message().starts_with("from pixels: ")) << small.error().Message();
  EXPECT_NE(small.error().Message(), "from pixels failed (no reason from libvips)");
  // 2^31 is one past the int range, so the width is rejected before libvips runs.
  auto huge = FromPixelsLike(few, std::int64_t{1} << 31, 1, 1, FormatUChar, InterpBW, model, false);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "from pixels: width 2147483648 is out of range");
}

// Blob fields such as exif-data and icc-profile-data print as "<N bytes>". Orientation reads back
// as 6 from the saved EXIF.
TEST_F(OpsTest, FieldsOfJPEGWithEXIFAndProfile) {
  Image src = test::WithInt(test::ThroughProfile(test::RGB(40, 20), "p3"), "orientation", 6);
  VIPS_ASSIGN_OR_FAIL(jpeg, src.SaveJPEG(90, SubsampleOn, false, false, KeepAll));
  VIPS_ASSIGN_OR_FAIL(img, Load(jpeg));
  auto fields = img.Fields();
  EXPECT_EQ(fields["width"], "40");
  EXPECT_EQ(fields["height"], "20");
  EXPECT_EQ(fields["orientation"], "6");
  ASSERT_TRUE(fields.contains("exif-data"));
  EXPECT_TRUE(fields["exif-data"].starts_with("<")) << fields["exif-data"];
  EXPECT_TRUE(fields["exif-data"].ends_with(" bytes>")) << fields["exif-data"];
  ASSERT_TRUE(fields.contains("exif-ifd0-Orientation"));
  EXPECT_TRUE(fields["exif-ifd0-Orientation"].starts_with("6")) << fields["exif-ifd0-Orientation"];
  EXPECT_EQ(fields["icc-profile-data"], "<" + std::to_string(test::ICCLength(img)) + " bytes>");
  EXPECT_GT(test::ICCLength(img), 0u);
  // The field walk leaves no error behind.
  EXPECT_EQ(detail::lastError("x").Message(), "x failed (no reason from libvips)");
}

}  // namespace
}  // namespace vips
