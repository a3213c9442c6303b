#include "metric/metric.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "metric/arith.h"
#include "metric/score.h"

namespace metric {

namespace {

// w·h·bands·bytes, or the largest value when that does not fit.
int64_t bufferBytes(int64_t w, int64_t h, int64_t bands, int64_t bytes) {
  int64_t n = 0;
  if (__builtin_mul_overflow(w, h, &n) || __builtin_mul_overflow(n, bands, &n) ||
      __builtin_mul_overflow(n, bytes, &n)) {
    return std::numeric_limits<int64_t>::max();
  }
  return n;
}

template <typename Sample>
base::Result<Image> fromSamples(std::span<const uint8_t> pix, int64_t w, int64_t h, int bands, float scale) {
  if (bands != 3 && bands != 4) return base::Failf("bands must be 3 or 4, got {}", bands);
  const auto n = static_cast<size_t>(w * h);
  Image img{w, h, std::vector<float>(3 * n), std::nullopt};
  if (bands == 4) img.Alpha = std::vector<float>(n);
  const auto sample = [&](size_t i) {
    Sample v;
    std::memcpy(&v, pix.data() + i * sizeof(Sample), sizeof(Sample));
    return detail::mul(static_cast<float>(v), scale);
  };
  const auto b = static_cast<size_t>(bands);
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < 3; ++c) img.Pix[3 * i + c] = sample(b * i + c);
    if (bands == 4) (*img.Alpha)[i] = sample(b * i + 3);
  }
  return img;
}

template <typename Sample>
base::Result<Image> fromBytes(std::span<const uint8_t> pix, int64_t w, int64_t h, int bands, float scale) {
  const int64_t want = bufferBytes(w, h, bands, sizeof(Sample));
  if (static_cast<int64_t>(pix.size()) != want) {
    return base::Failf("pixel buffer is {} bytes, want {}", pix.size(), want);
  }
  return fromSamples<Sample>(pix, w, h, bands, scale);
}

}  // namespace

base::Result<Image> FromRGB8(std::span<const uint8_t> pix, int64_t w, int64_t h, int bands) {
  return fromBytes<uint8_t>(pix, w, h, bands, 0.003921569f);
}

base::Result<Image> FromRGB16(std::span<const uint8_t> pix, int64_t w, int64_t h, int bands) {
  return fromBytes<uint16_t>(pix, w, h, bands, 1.5259022e-05f);
}

base::Result<double> SSIMULACRA2(const Image& ref, const Image& dist) {
  if (!ref.Alpha) return detail::score(ref, dist, 0.5f);
  // Transparent areas could hide differences against one background; the
  // lower of a dark and a light one counts.
  const base::Result<double> dark = detail::score(ref, dist, 0.1f);
  if (!dark) return dark;
  const base::Result<double> light = detail::score(ref, dist, 0.9f);
  if (!light) return light;
  return std::min(*dark, *light);
}

int64_t WorkingMemory(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return 0;
  const double bytes =
      static_cast<double>(detail::workingFloats(w, h)) * static_cast<double>(sizeof(float));
  if (!(bytes < 9.0e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

}  // namespace metric
