#include <gtest/gtest.h>

#include <spng.h>

#include "pngenc/pngenc.h"

namespace pngenc {
namespace {

// Decodes with libspng to check what was written.
std::vector<uint8_t> decode(const std::vector<uint8_t>& png, int bands, spng_ihdr* ihdr) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_get_ihdr(ctx, ihdr);
  size_t size = 0;
  int fmt = bands == 4 ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  spng_decoded_image_size(ctx, fmt, &size);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(spng_decode_image(ctx, out.data(), out.size(), fmt, 0), 0);
  spng_ctx_free(ctx);
  return out;
}

TEST(PngEnc, RoundTripsBothSpeedsAndLayouts) {
  for (int bands : {3, 4}) {
    for (Speed speed : {Speed::kDefault, Speed::kFastest}) {
      std::vector<uint8_t> pix(5 * 3 * static_cast<size_t>(bands));
      for (size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<uint8_t>(i * 37);
      auto png = Encode(pix, 5, 3, bands, speed);
      ASSERT_TRUE(png) << png.error().Message();
      spng_ihdr ihdr{};
      EXPECT_EQ(decode(*png, bands, &ihdr), pix);
      EXPECT_EQ(ihdr.width, 5u);
      EXPECT_EQ(ihdr.height, 3u);
    }
  }
}

TEST(PngEnc, RefusesWrongLayout) {
  std::vector<uint8_t> pix(10);
  EXPECT_FALSE(Encode(pix, 2, 2, 3, Speed::kDefault));
  EXPECT_FALSE(Encode(pix, 0, 2, 3, Speed::kDefault));
  EXPECT_FALSE(Encode(pix, 2, 2, 2, Speed::kDefault));
}

}  // namespace
}  // namespace pngenc
