/*
 * Checks that each lossless encoder gives back exactly the pixels it was given. Each case pairs an
 * image kind (bands, band format, interpretation) with a save function, builds a 37 by 23 pattern,
 * encodes it, loads the bytes and compares size, band format and every pixel byte. A one-band
 * image that comes back with three bands passes only if each pixel's three channels are equal, and
 * it is reduced to one band before the comparison.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "vips/binding.h"
#include "vips/testimages.h"

namespace vips {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Kind {
  const char* name;
  int bands;
  std::int64_t format;
  std::int64_t interp;
};

struct Lossless {
  const char* name;
  // Saves with fixed lossless settings and metadata dropped through KeepNone.
  std::function<base::Result<Bytes>(const Image&)> save;
};

struct RoundTrip {
  Kind kind;
  Lossless format;
};

const Kind kRGB{"rgb8", 3, FormatUChar, InterpSRGB};
const Kind kRGBA{"rgba8", 4, FormatUChar, InterpSRGB};
const Kind kGrey{"grey8", 1, FormatUChar, InterpBW};
const Kind kRGB16{"rgb16", 3, FormatUShort, InterpRGB16};

const Lossless kPNG{"png",
                    [](const Image& i) { return i.SavePNG(6, false, 100, 256, 1, KeepNone); }};
const Lossless kWebP{
    "webp", [](const Image& i) { return i.SaveWebP(true, 100, 4, false, 100, false, KeepNone); }};
const Lossless kAVIF{
    "avif", [](const Image& i) { return i.SaveAVIF(true, 100, 4, 8, SubsampleOn, KeepNone); }};
const Lossless kJXL{"jxl", [](const Image& i) { return i.SaveJXL(true, 100, 3, KeepNone); }};

// Names a case by format and kind, as "png rgb8", in test output.
void PrintTo(const RoundTrip& rt, std::ostream* os) {
  *os << rt.format.name << " " << rt.kind.name;
}

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {
 protected:
  static void SetUpTestSuite() { test::StartVips(); }
};

TEST_P(RoundTripTest, LosslessKeepsEveryPixel) {
  const RoundTrip& rt = GetParam();
  Image img = test::Pattern(37, 23, rt.kind.bands, rt.kind.format, rt.kind.interp);
  VIPS_ASSIGN_OR_FAIL(want, img.Pixels());
  VIPS_ASSIGN_OR_FAIL(data, rt.format.save(img));
  VIPS_ASSIGN_OR_FAIL(back, Load(data));
  EXPECT_EQ(back.Width(), img.Width());
  EXPECT_EQ(back.Height(), img.Height());
  // Fatal here, since pixel bytes of different band formats cannot be compared.
  ASSERT_EQ(back.BandFormat(), img.BandFormat());
  VIPS_ASSIGN_OR_FAIL(got, back.Pixels());
  if (img.Bands() == 1 && back.Bands() == 3) {
    // The HEIF saver stores grey as colour: every channel must be the grey.
    Bytes grey;
    // Reads one three-byte pixel per step and keeps its first channel once all three are checked
    // equal.
    for (std::size_t i = 0; i < got.size(); i += 3) {
      if (got[i] != got[i + 1] || got[i] != got[i + 2]) ADD_FAILURE() << "not grey at " << i;
      grey.push_back(got[i]);
    }
    got = std::move(grey);
  } else {
    // Any other difference in band count ends the case here.
    ASSERT_EQ(back.Bands(), img.Bands());
  }
  EXPECT_TRUE(got == want) << "pixels differ";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTripTest,
    ::testing::Values(RoundTrip{kRGB, kPNG}, RoundTrip{kRGBA, kPNG}, RoundTrip{kGrey, kPNG},
                      RoundTrip{kRGB16, kPNG}, RoundTrip{kRGB, kWebP}, RoundTrip{kRGBA, kWebP},
                      RoundTrip{kRGB, kAVIF}, RoundTrip{kRGBA, kAVIF}, RoundTrip{kGrey, kAVIF},
                      RoundTrip{kRGB, kJXL}, RoundTrip{kRGBA, kJXL}, RoundTrip{kGrey, kJXL},
                      RoundTrip{kRGB16, kJXL}),
    [](const auto& param) {
      // Gives names such as "png_rgb8" or "jxl_rgb16".
      return std::string(param.param.format.name) + "_" + param.param.kind.name;
    });

}  // namespace
}  // namespace vips
