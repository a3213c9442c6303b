/*
 * Tests the Image save methods: encoded bytes are searched for marker sequences with contains, and
 * files are loaded back with Load so their size, band format, loader and metadata fields can be
 * checked through fieldsOf. Cases cover JPEG frame type and chroma subsampling, PNG palette bit
 * depths and 16-bit quantisation, WebP and JPEG XL modes, AVIF bit depths, which metadata each
 * keep mode writes, concurrent saves of one image, and the wording of errors.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/helpers.h"
#include "vips/testimages.h"

namespace vips {
namespace {

using Bytes = std::vector<std::uint8_t>;

class SaveTest : public test::LeakCheckedTest {};

// True when the marker occurs anywhere in the data as consecutive bytes.
bool contains(const Bytes& data, std::initializer_list<std::uint8_t> marker) {
  return std::search(data.begin(), data.end(), marker.begin(), marker.end()) != data.end();
}

// A file that fails to load adds a non-fatal failure and gives an empty map, so later lookups with
// operator[] read empty strings.
std::map<std::string, std::string> fieldsOf(const Bytes& data) {
  auto img = Load(data);
  if (!img) {
    ADD_FAILURE() << img.error().Message();
    return {};
  }
  return img->Fields();
}

TEST_F(SaveTest, JPEGProgressiveAndSubsampling) {
  Image img = test::RGB(64, 48);
  VIPS_ASSIGN_OR_FAIL(base, img.SaveJPEG(80, SubsampleOn, false, false, KeepNone));
  VIPS_ASSIGN_OR_FAIL(progressive, img.SaveJPEG(80, SubsampleOn, true, true, KeepNone));
  VIPS_ASSIGN_OR_FAIL(full, img.SaveJPEG(80, SubsampleOff, false, false, KeepNone));
  EXPECT_TRUE(contains(base, {0xFF, 0xC0}));  // baseline frame
  EXPECT_FALSE(contains(base, {0xFF, 0xC2}));
  EXPECT_TRUE(contains(progressive, {0xFF, 0xC2}));  // progressive frame
  // Each fieldsOf call decodes the file again.
  EXPECT_EQ(fieldsOf(base)["jpeg-chroma-subsample"], "4:2:0");
  EXPECT_EQ(fieldsOf(full)["jpeg-chroma-subsample"], "4:4:4");
}

TEST_F(SaveTest, PaletteBitDepths) {
  struct Case {
    int colours;
    int depth;
  };
  // The expected depth is the smallest of 1, 2, 4 and 8 bits that holds the count: 16 fits in 4
  // bits, 17 needs 8, 5 needs 4 since 3 is not offered, and 3 needs 2.
  for (Case c : {Case{256, 8}, Case{200, 8}, Case{100, 8}, Case{17, 8}, Case{16, 4}, Case{8, 4},
                 Case{5, 4}, Case{4, 2}, Case{3, 2}, Case{2, 1}, Case{1, 1}}) {
    EXPECT_EQ(zarn_palette_bitdepth(c.colours), c.depth) << c.colours;
  }
  Image img = test::RGB(64, 64);
  // Then checks the written file's bits-per-sample against the same function, so 6 colours expects
  // 4 and 3 expects 2.
  for (int colours : {256, 100, 6, 16, 3, 2}) {
    SCOPED_TRACE(colours);
    VIPS_ASSIGN_OR_FAIL(png, img.SavePNG(6, true, 90, colours, 1.0, KeepNone));
    auto fields = fieldsOf(png);
    EXPECT_EQ(fields["palette"], "1");
    EXPECT_EQ(fields["bits-per-sample"], std::to_string(zarn_palette_bitdepth(colours)));
  }
}

// A horizontal 16-bit ramp from black to white, as grey or colour.
Image Ramp16(int width, int height, int bands) {
  std::vector<std::uint16_t> samples;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int b = 0; b < bands; ++b) {
        // Sample x * 65535 / (width - 1), so width must be at least 2; for width 256, x 1 gives
        // 257 and x 255 gives 65535, the same in every band.
        samples.push_back(static_cast<std::uint16_t>(x * 65535 / (width - 1)));
      }
    }
  }
  // Samples go in host byte order, two bytes each.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  Image model = test::RGB(width, height);
  return test::Must(FromPixelsLike({bytes, samples.size() * 2}, width, height, bands, FormatUShort,
                                   bands == 1 ? InterpGrey16 : InterpRGB16, model, true));
}

// Decoded 8-bit samples of the first band of every pixel.
std::vector<int> FirstBand8(const Bytes& encoded, std::int64_t want_format) {
  Image img = test::Must(Load(encoded));
  EXPECT_EQ(img.BandFormat(), want_format);
  // A 16-bit result is converted to sRGB or B_W by band count, so both files are read as 8-bit.
  if (img.BandFormat() != FormatUChar) {
    img = test::Must(img.Colourspace(img.Bands() >= 3 ? InterpSRGB : InterpBW));
  }
  auto pixels = test::Must(img.Pixels());
  std::vector<int> out;
  // Steps by the band count so only the first band of each pixel is kept.
  for (std::size_t i = 0; i < pixels.size(); i += static_cast<std::size_t>(img.Bands())) {
    out.push_back(pixels[i]);
  }
  return out;
}

TEST_F(SaveTest, PaletteScalesSixteenBitSamples) {
  for (int bands : {1, 3}) {
    SCOPED_TRACE(bands);
    Image ramp = Ramp16(256, 8, bands);
    // The palette file is quantised to 256 colours; the lossless one keeps 16-bit samples, which
    // FirstBand8 expects as ushort.
    VIPS_ASSIGN_OR_FAIL(lossy, ramp.SavePNG(6, true, 90, 256, 1.0, KeepNone));
    VIPS_ASSIGN_OR_FAIL(lossless, ramp.SavePNG(6, false, 90, 256, 1.0, KeepNone));
    auto got = FirstBand8(lossy, FormatUChar);
    auto want = FirstBand8(lossless, FormatUShort);
    ASSERT_EQ(got.size(), want.size());
    double sum_got = 0, sum_want = 0;
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      sum_got += got[i];
      sum_want += want[i];
      worst = std::max(worst, std::abs(got[i] - want[i]));
    }
    // The palette file may shift the mean by at most 2 levels and any pixel by at most 12 against
    // the 16-bit file read at 8 bits.
    EXPECT_NEAR(sum_got / got.size(), sum_want / want.size(), 2.0);
    EXPECT_LE(worst, 12);
  }
}

TEST_F(SaveTest, PNGWithoutPaletteIgnoresQuantisation) {
  Image img = test::RGB(32, 32);
  // Quality 10, 2 colours and no dither against 100, 256 and full dither must give identical bytes
  // when palette is off.
  VIPS_ASSIGN_OR_FAIL(a, img.SavePNG(6, false, 10, 2, 0.0, KeepNone));
  VIPS_ASSIGN_OR_FAIL(b, img.SavePNG(6, false, 100, 256, 1.0, KeepNone));
  EXPECT_EQ(a, b);
  EXPECT_EQ(fieldsOf(a).count("palette"), 0u);
}

TEST_F(SaveTest, WebPModes) {
  // libwebp leaves images below 64 pixels on both sides out of near-lossless.
  Image img = test::Noise(96, 96);
  VIPS_ASSIGN_OR_FAIL(lossless10, img.SaveWebP(true, 10, 4, false, 100, false, KeepNone));
  VIPS_ASSIGN_OR_FAIL(lossless90, img.SaveWebP(true, 90, 4, false, 100, false, KeepNone));
  EXPECT_EQ(lossless10, lossless90);  // lossless always runs at Q 100
  VIPS_ASSIGN_OR_FAIL(near, img.SaveWebP(true, 60, 4, false, 100, true, KeepNone));
  EXPECT_NE(near, lossless90);
  // Lossy with smart subsampling and alpha quality 50 must still decode to the full width.
  VIPS_ASSIGN_OR_FAIL(lossy, img.SaveWebP(false, 60, 4, true, 50, false, KeepNone));
  VIPS_ASSIGN_OR_FAIL(decoded, Load(lossy));
  EXPECT_EQ(decoded.Width(), 96);
  EXPECT_TRUE(contains(lossy, {'V', 'P', '8', ' '}));
  EXPECT_TRUE(contains(lossless90, {'V', 'P', '8', 'L'}));
  // Near-lossless is written as a lossless VP8L stream, while lossy is a VP8 stream.
  EXPECT_TRUE(contains(near, {'V', 'P', '8', 'L'}));
}

TEST_F(SaveTest, AVIFBitDepths) {
  Image img = test::RGB(32, 32);
  struct Case {
    std::int64_t depth;
    std::int64_t format;
  };
  // 8-bit AVIF decodes to uchar, 10 and 12 bits to ushort.
  for (Case c : {Case{8, FormatUChar}, Case{10, FormatUShort}, Case{12, FormatUShort}}) {
    SCOPED_TRACE(c.depth);
    VIPS_ASSIGN_OR_FAIL(avif, img.SaveAVIF(false, 60, 2, c.depth, SubsampleOn, KeepNone));
    std::string loader;
    VIPS_ASSIGN_OR_FAIL(decoded, Load(avif, &loader));
    // Load reports the libvips loader class it used, here the HEIF buffer loader.
    EXPECT_EQ(loader, "VipsForeignLoadHeifBuffer");
    EXPECT_EQ(decoded.BandFormat(), c.format);
    EXPECT_EQ(decoded.Width(), 32);
  }
}

TEST_F(SaveTest, JXLModes) {
  Image img = test::RGB(32, 32);
  VIPS_ASSIGN_OR_FAIL(lossy, img.SaveJXL(false, 70, 3, KeepNone));
  VIPS_ASSIGN_OR_FAIL(lossless, img.SaveJXL(true, 70, 3, KeepNone));
  // Same quality and effort, so the bytes differ only through the lossless flag.
  EXPECT_NE(lossy, lossless);
  std::string loader;
  VIPS_ASSIGN_OR_FAIL(decoded, Load(lossy, &loader));
  EXPECT_EQ(loader, "VipsForeignLoadJxlBuffer");
}

// Which metadata reaches the file for each keep mode.
TEST_F(SaveTest, KeepModes) {
  Image src = test::WithInt(test::ThroughProfile(test::RGB(24, 24), "p3"), "orientation", 6);
  // The profile field reads as its length in this form, so the checks compare profile sizes only.
  const std::string srcICC = "<" + std::to_string(test::ICCLength(src)) + " bytes>";
  struct Format {
    const char* name;
    std::function<base::Result<Bytes>(std::int64_t)> save;
  };
  // Each format saves the same source with fixed settings, only keep varying.
  const Format formats[] = {
      {"jpeg", [&](std::int64_t k) { return src.SaveJPEG(90, SubsampleOn, false, false, k); }},
      {"png", [&](std::int64_t k) { return src.SavePNG(6, false, 100, 256, 1.0, k); }},
      {"webp", [&](std::int64_t k) { return src.SaveWebP(false, 80, 4, false, 100, false, k); }},
      {"avif", [&](std::int64_t k) { return src.SaveAVIF(false, 60, 2, 8, SubsampleOn, k); }},
  };
  for (const Format& f : formats) {
    for (std::int64_t keep : {KeepNone, KeepICC, KeepAll}) {
      SCOPED_TRACE(std::string(f.name) + " keep " + std::to_string(keep));
      VIPS_ASSIGN_OR_FAIL(data, f.save(keep));
      auto fields = fieldsOf(data);
      // A profile is expected for KeepICC and KeepAll, EXIF only for KeepAll, in all four formats.
      if (keep == KeepNone) {
        EXPECT_FALSE(fields.contains("icc-profile-data"));
      } else {
        EXPECT_EQ(fields["icc-profile-data"], srcICC);
      }
      EXPECT_EQ(fields.contains("exif-data"), keep == KeepAll);
    }
  }
}

TEST_F(SaveTest, KeepModesJXL) {
  // A JPEG XL file always describes its colours, and the decoder turns that
  // into a profile: without the source's profile it is plain sRGB.
  Image src = test::WithInt(test::ThroughProfile(test::RGB(24, 24), "p3"), "orientation", 6);
  VIPS_ASSIGN_OR_FAIL(none, src.SaveJXL(false, 80, 3, KeepNone));
  VIPS_ASSIGN_OR_FAIL(icc, src.SaveJXL(false, 80, 3, KeepICC));
  VIPS_ASSIGN_OR_FAIL(all, src.SaveJXL(false, 80, 3, KeepAll));
  VIPS_ASSIGN_OR_FAIL(plain, test::RGB(24, 24).SaveJXL(false, 80, 3, KeepAll));
  auto fNone = fieldsOf(none), fICC = fieldsOf(icc), fAll = fieldsOf(all), fPlain = fieldsOf(plain);
  EXPECT_EQ(fNone["icc-profile-data"], fPlain["icc-profile-data"]);
  // With KeepICC the source profile differs from the plain one, and KeepAll gives the same profile
  // as KeepICC.
  EXPECT_NE(fICC["icc-profile-data"], fPlain["icc-profile-data"]);
  EXPECT_EQ(fAll["icc-profile-data"], fICC["icc-profile-data"]);
  EXPECT_FALSE(fNone.contains("exif-data"));
  EXPECT_FALSE(fICC.contains("exif-data"));
  EXPECT_TRUE(fAll.contains("exif-data"));
}

TEST_F(SaveTest, ConcurrentSavesOfOneImage) {
  Image img = test::Pattern(64, 64, 4, FormatUChar, InterpSRGB);
  VIPS_ASSIGN_OR_FAIL(want, img.SaveWebP(true, 100, 2, false, 100, false, KeepNone));
  // Eight outputs, one per thread; a failed save leaves its entry empty, which then fails the
  // comparison.
  std::vector<Bytes> got(8);
  {
    // The jthreads join when this block ends, so every save has finished before the checks.
    std::vector<std::jthread> threads;
    for (auto& out : got) {
      threads.emplace_back([&img, &out] {
        auto r = img.SaveWebP(true, 100, 2, false, 100, false, KeepNone);
        if (r) out = std::move(*r);
      });
    }
  }
  for (const Bytes& b : got) EXPECT_TRUE(b == want);
}

TEST_F(SaveTest, EncodeErrorsNameTheFormat) {
  // Wider than WebP's 16383-pixel limit.
  VipsImage* black = nullptr;
  // A 20000 by 1 black image, made directly with libvips.
  ASSERT_EQ(vips_black(&black, 20000, 1, nullptr), 0);
  VIPS_ASSIGN_OR_FAIL(wide, detail::wrap(black, "black"));
  auto webp = wide.SaveWebP(false, 80, 4, false, 100, false, KeepNone);
  ASSERT_FALSE(webp.has_value());
  EXPECT_TRUE(webp.error().Message().starts_with("webp encode: ")) << webp.error().Message();
  // The message must carry libvips' reason, not the fallback used when libvips gave none.
  EXPECT_NE(webp.error().Message(), "webp encode failed (no reason from libvips)");
  // The image stays usable after a failed save.
  EXPECT_TRUE(wide.SavePNG(1, false, 100, 256, 1.0, KeepNone).has_value());

  Image img = test::RGB(4, 4);
  struct Case {
    const char* name;
    base::Result<Bytes> got;
    const char* want;
  };
  // 2^40, which is 1099511627776, lies outside int, so each call fails in the range check before
  // encoding and the message names the first bad parameter.
  const std::int64_t big = std::int64_t{1} << 40;
  Case cases[] = {
      {"jpeg", img.SaveJPEG(big, SubsampleOn, false, false, KeepNone),
       "jpeg encode: quality 1099511627776 is out of range"},
      {"png", img.SavePNG(6, true, 90, -big, 1.0, KeepNone),
       "png encode: colours -1099511627776 is out of range"},
      {"webp", img.SaveWebP(true, 90, big, false, 100, false, KeepNone),
       "webp encode: effort 1099511627776 is out of range"},
      {"avif", img.SaveAVIF(true, 90, 4, 8, SubsampleOn, big),
       "avif encode: keep 1099511627776 is out of range"},
      {"jxl", img.SaveJXL(false, big, 4, KeepNone),
       "jxl encode: quality 1099511627776 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace vips
