/*
 * Checks that got holds exactly the pixels of want, testing size, then bit depth, then channel
 * count, then every pixel's bytes; each failure is returned as a VerifyError. A grey source is
 * expanded to colour when got has three or more bands. A band missing from got passes only when
 * every pixel of want was fully opaque there.
 */
#include <cstring>
#include <string>

#include "pipeline/pipeline.h"

namespace pipeline {
namespace {

std::string depthName(int64_t format) {
  if (format == vips::FormatUChar) return "8-bit";
  if (format == vips::FormatUShort) return "16-bit";
  return fmt::format("format {}", format);
}

std::unexpected<base::Error> mismatch(std::string reason) {
  return std::unexpected(VerifyError(std::move(reason)));
}

}  // namespace

base::Status Compare(const vips::Image& want, const vips::Image& got) {
  if (want.Width() != got.Width() || want.Height() != got.Height()) {
    return mismatch(fmt::format("size changed: {}x{} → {}x{}", want.Width(), want.Height(),
                                got.Width(), got.Height()));
  }
  if (want.BandFormat() != got.BandFormat()) {
    return mismatch(fmt::format(
        "bit depth changed ({} → {}); the output format cannot hold this source losslessly",
        depthName(want.BandFormat()), depthName(got.BandFormat())));
  }
  const int64_t givenBands = want.Bands();
  vips::Image expanded;  // a grey source written as colour, released on return
  const vips::Image* w = &want;
  // Grey source against colour output: want is converted to sRGB, or to 16-bit RGB for deeper
  // formats, so its bands can line up with got's.
  if (givenBands <= 2 && got.Bands() >= 3) {
    auto colour = want.Colourspace(want.BandFormat() != vips::FormatUChar ? vips::InterpRGB16
                                                                           : vips::InterpSRGB);
    if (!colour) {
      return mismatch("could not expand grey source for comparison: " + colour.error().Message());
    }
    expanded = std::move(*colour);
    w = &expanded;
  }
  const int64_t wantBands = w->Bands(), gotBands = got.Bands();
  // One band fewer, with alpha on want (as 4 against 3), means got dropped the alpha, which the
  // loop below checks.
  const bool droppedAlpha = wantBands == gotBands + 1 && w->HasAlpha();
  if (wantBands != gotBands && !droppedAlpha) {
    return mismatch(fmt::format("channel count changed: {} → {}", givenBands, gotBands));
  }
  auto wp = w->Pixels();
  if (!wp) return mismatch(wp.error().Message());
  auto gp = got.Pixels();
  if (!gp) return mismatch(gp.error().Message());

  const int64_t n = w->Width() * w->Height();
  if (wantBands == gotBands) {
    if (wp->size() != gp->size()) {
      return mismatch(
          fmt::format("pixel buffer size differs ({} vs {} bytes)", wp->size(), gp->size()));
    }
    if (*wp == *gp) return {};
  }
  // Bytes per sample come from want's buffer: a 16-bit RGBA 10 × 10 image has 800 bytes, so 2 per
  // sample, 8 per want pixel and 6 per got pixel.
  const size_t sample = wp->size() / static_cast<size_t>(wantBands * n);
  const size_t wantPixel = sample * static_cast<size_t>(wantBands);
  const size_t gotPixel = sample * static_cast<size_t>(gotBands);
  if (gp->size() != gotPixel * static_cast<size_t>(n)) {
    return mismatch(fmt::format("pixel buffer size differs ({} vs {} bytes)", gp->size(),
                                gotPixel * static_cast<size_t>(n)));
  }
  int64_t differ = 0, translucent = 0;
  const uint8_t* a = wp->data();
  const uint8_t* b = gp->data();
  for (int64_t i = 0; i < n; ++i, a += wantPixel, b += gotPixel) {
    // Only the first gotPixel bytes are compared, and the rest of want's pixel, its alpha, is
    // checked apart.
    if (std::memcmp(a, b, gotPixel) != 0) ++differ;
    if (droppedAlpha) {
      for (size_t k = gotPixel; k < wantPixel; ++k) {
        // Any byte below 0xFF makes the pixel translucent, so for 16-bit alpha this means any
        // value below 0xFFFF.
        if (a[k] != 0xFF) {
          ++translucent;
          break;
        }
      }
    }
  }
  if (translucent > 0) {
    return mismatch(fmt::format("alpha channel was dropped but {} pixels were not fully opaque",
                                translucent));
  }
  if (differ > 0) return mismatch(fmt::format("{} of {} pixels differ", differ, n));
  return {};
}

}  // namespace pipeline
