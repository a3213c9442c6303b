#include <algorithm>
#include <cmath>

#include "pipeline/detail.h"
#include "pipeline/pipeline.h"
#include "pngenc/pngenc.h"

namespace pipeline {

namespace detail {

base::Result<metric::Image> toMetric(const vips::Image& img) {
  vips::Image expanded;  // grey made colour; released on return
  const vips::Image* src = &img;
  if (img.Bands() <= 2) {
    ZARN_TRY(auto colour, img.Colourspace(img.BandFormat() != vips::FormatUChar
                                              ? vips::InterpRGB16
                                              : vips::InterpSRGB));
    expanded = std::move(colour);
    src = &expanded;
  }
  const int64_t bands = src->Bands();
  if (bands != 3 && bands != 4) return base::Failf("cannot score an image with {} channels", bands);
  ZARN_TRY(auto pix, src->Pixels());
  const int64_t format = src->BandFormat();
  if (format != vips::FormatUChar && format != vips::FormatUShort) {
    return base::Failf("cannot score sample format {}", format);
  }
  const int b = static_cast<int>(bands);
  return format == vips::FormatUChar ? metric::FromRGB8(pix, src->Width(), src->Height(), b)
                                     : metric::FromRGB16(pix, src->Width(), src->Height(), b);
}

}  // namespace detail

base::Result<std::vector<uint8_t>> DisplayPNG(const vips::Image& img) {
  return img.SavePNG(1, false, 100, 256, 0, vips::KeepICC);
}

base::Result<std::vector<uint8_t>> DisplayJPEG(const vips::Image& img, int64_t quality) {
  return img.SaveJPEG(quality, vips::SubsampleOff, false, false, vips::KeepICC);
}

base::Result<double> Score(const vips::Image& ref, const vips::Image& dist) {
  ZARN_TRY(auto r, detail::toMetric(ref));
  ZARN_TRY(auto d, detail::toMetric(dist));
  return metric::SSIMULACRA2(r, d);
}

base::Result<std::vector<uint8_t>> DiffPNG(const vips::Image& ref, const vips::Image& dist,
                                           double gain) {
  ZARN_TRY(auto r, detail::toMetric(ref));
  ZARN_TRY(auto d, detail::toMetric(dist));
  if (r.W != d.W || r.H != d.H) return base::Fail("size mismatch");
  const size_t n = static_cast<size_t>(r.W) * static_cast<size_t>(r.H);
  std::vector<uint8_t> out(n * 4);
  const float* a = r.Pix.data();
  const float* b = d.Pix.data();
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      const float diff = std::fabs(a[i * 3 + c] - b[i * 3 + c]);
      const double v = std::round(static_cast<double>(diff) * gain * 255.0);
      // Written so that a NaN (0 times an infinite gain) gives 0, not 255.
      out[i * 4 + c] = v > 0 ? static_cast<uint8_t>(std::min(255.0, v)) : 0;
    }
    out[i * 4 + 3] = 255;
  }
  return pngenc::Encode(out, r.W, r.H, 4, pngenc::Speed::kFastest);
}

}  // namespace pipeline
