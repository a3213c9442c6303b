// Photograph-like test images for the benchmarks: smooth light, textured
// surfaces, hard edges and sensor noise, as a camera JPEG.
#ifndef ZARN_BENCH_PHOTO_H_
#define ZARN_BENCH_PHOTO_H_

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "pipeline/pipeline.h"
#include "pngenc/pngenc.h"
#include "vips/binding.h"

namespace bench {

// Returns w*h*3 bytes of interleaved RGB, row by row, built from one seeded generator: the shape
// parameters are drawn first, then three noise samples per pixel in scan order, so the same seed
// and size repeat the same image.
inline std::vector<uint8_t> PhotoPixels(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0, 3);
  std::uniform_real_distribution<float> u(0, 1);
  // fx and fy fall between 2 and 8 radians across the image, and phase between 0 and about one
  // full turn.
  const float fx = 2 + 6 * u(rng), fy = 2 + 6 * u(rng), phase = 6.28f * u(rng);
  const float cx = static_cast<float>(w) * u(rng), cy = static_cast<float>(h) * u(rng);
  // r2 is the disc's squared radius, 2% to 7% of w*h; at 3000 x 2000 with u = 0.5 it is 270000, a
  // radius of about 520 pixels.
  const float r2 = static_cast<float>(w * h) * (0.02f + 0.05f * u(rng));
  std::vector<uint8_t> pix(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (int y = 0; y < h; ++y) {
    const float v = static_cast<float>(y) / static_cast<float>(h);
    for (int x = 0; x < w; ++x) {
      const float s = static_cast<float>(x) / static_cast<float>(w);
      // The lighting swings between 0.2 and 0.9 before texture and tint are added.
      const float light = 0.55f + 0.35f * std::sin(fx * s + phase) * std::cos(fy * v);
      const float texture = 0.08f * std::sin(static_cast<float>(x) * 0.9f) *
                            std::sin(static_cast<float>(y) * 0.7f + s * 20);
      const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
      const bool disc = dx * dx + dy * dy < r2;
      // Inside the disc red gains 0.25 and blue loses 0.2, while outside blue gains 0.1; blue also
      // rises by up to 0.1 toward the bottom.
      const float rgb[3] = {light + texture + (disc ? 0.25f : 0), light * 0.9f + texture,
                            light * 0.7f + (disc ? -0.2f : 0.1f) + v * 0.1f};
      uint8_t* p = &pix[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3];
      for (int c = 0; c < 3; ++c) {
        // The noise has a standard deviation of 3 levels, and the clamp keeps each value within 0
        // to 255 before the cast.
        const float val = rgb[c] * 255 + noise(rng);
        p[c] = static_cast<uint8_t>(std::clamp(val, 0.0f, 255.0f));
      }
    }
  }
  return pix;
}

// A camera-like JPEG (quality 92) of a photograph-like image.
inline std::vector<uint8_t> PhotoJPEG(int w, int h, uint32_t seed) {
  // Any failed step aborts, since callers expect bytes and have no error path.
  auto png = pngenc::Encode(PhotoPixels(w, h, seed), w, h, 3, pngenc::Speed::kFastest);
  if (!png) std::abort();
  auto img = vips::Load(*png);
  if (!img) std::abort();
  auto jpeg = img->SaveJPEG(92, vips::SubsampleOn, false, true, vips::KeepNone);
  if (!jpeg) std::abort();
  return *jpeg;
}

// ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB; it is the process's peak so
// far and never falls.
inline double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace bench

#endif  // ZARN_BENCH_PHOTO_H_
