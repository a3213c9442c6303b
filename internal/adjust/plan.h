// What one Apply call does to each pixel: gains, tone base curve, contrast,
// saturation, gamut compression and point curves, prepared once per call.
#ifndef ZARN_ADJUST_PLAN_H_
#define ZARN_ADJUST_PLAN_H_

#include <algorithm>
#include <optional>

#include "adjust/curve.h"
#include "adjust/guide.h"
#include "adjust/luts.h"
#include "adjust/params.h"

namespace adjust::detail {

struct rgb {
  float r;
  float g;
  float b;
};

// A run of pixels of one row, channel by channel, so that the arithmetic
// steps run as plain loops the compiler can vectorise.
struct pixelBlock {
  static constexpr int kSize = 64;
  float r[kSize];
  float g[kSize];
  float b[kSize];
  float Y[kSize];  // luminance after the gains, then the new luminance L
  float p[kSize];  // square-root scale
};

struct plan {
  // Linear-light gains: white balance and exposure together.
  float gr = 1;
  float gg = 1;
  float gb = 1;
  std::optional<curve> tone;
  std::optional<curve> contrast;
  float sat = 1;
  float vib = 0;
  // The output has colour channels.
  bool colour = false;
  std::optional<pointLUT> cr;
  std::optional<pointLUT> cg;
  std::optional<pointLUT> cb;

  // The adjusted linear colour, each channel in 0..1, of a pixel whose linear
  // colour after the gains is (r, g, b). gd may be null when tone is absent.
  rgb pixel(float r, float g, float b, const guide* gd, const guideRow& row, int64_t x) const {
    float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    if (Y < 0) Y = 0;
    const float p = sqrt32(Y);
    float p1 = p;
    if (tone) {
      // The curve moves the smooth base; the detail p - base rides along.
      const float base = gd->at(row, x, p);
      p1 = (tone->at(base) + p) - base;
    }
    if (contrast) p1 = contrast->at(p1);
    if (p1 < 0) p1 = 0;
    const float L = p1 * p1;
    if (L >= 1) return {1, 1, 1};
    if (Y > 1e-12f) {
      const float k = L / Y;
      r *= k;
      g *= k;
      b *= k;
    } else {
      r = g = b = L;
    }
    if (sat != 1 || vib != 0) {
      float k = sat;
      if (vib != 0) {
        const float mx = std::max({r, g, b});
        const float mn = std::min({r, g, b});
        const float S = mx > 0 ? (mx - mn) / mx : 0.0f;
        k = sat * (1 + vib * (1 - S));
      }
      r = L + k * (r - L);
      g = L + k * (g - L);
      b = L + k * (b - L);
    }
    // Out-of-gamut colours move towards their luminance until they fit.
    const float mx = std::max({r, g, b});
    const float mn = std::min({r, g, b});
    if (mx > 1 || mn < 0) {
      float t = 1;
      if (mx > 1) t = (1 - L) / (mx - L);
      if (mn < 0) t = std::min(t, L / (L - mn));
      r = L + t * (r - L);
      g = L + t * (g - L);
      b = L + t * (b - L);
    }
    return {clamp01(r), clamp01(g), clamp01(b)};
  }

  // pixel() for the first n pixels of k, columns x0 on, in place: the same
  // arithmetic step by step, with branches turned into selections.
  void pixels(pixelBlock& k, int n, const guide* gd, const guideRow& row, int64_t x0) const;
};

plan newPlan(const Params& p, bool greyIn);

}  // namespace adjust::detail

#endif  // ZARN_ADJUST_PLAN_H_
