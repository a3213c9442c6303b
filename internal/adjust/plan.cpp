#include "adjust/plan.h"

#include <cmath>

namespace adjust::detail {
namespace {

// max and min as in std::max and std::min, written as plain selections.
inline float max3(float a, float b, float c) {
  const float m = a < b ? b : a;
  return m < c ? c : m;
}

inline float min3(float a, float b, float c) {
  const float m = b < a ? b : a;
  return c < m ? c : m;
}

}  // namespace

plan newPlan(const Params& p, bool greyIn) {
  plan pl;
  const double t = p.Temperature / 100;
  const double ti = p.Tint / 100;
  const double r0 = std::pow(2.0, 0.5 * t);
  const double g0 = std::pow(2.0, -0.4 * ti);
  const double b0 = std::pow(2.0, -0.5 * t);
  // Dividing by the gains' luminance keeps a neutral grey's brightness under
  // white balance alone.
  const double n = 0.2126 * r0 + 0.7152 * g0 + 0.0722 * b0;
  const double e = std::pow(2.0, p.Exposure);
  pl.gr = static_cast<float>(r0 / n * e);
  pl.gg = static_cast<float>(g0 / n * e);
  pl.gb = static_cast<float>(b0 / n * e);
  pl.sat = static_cast<float>(1 + p.Saturation / 100);
  pl.vib = static_cast<float>(p.Vibrance / 100);
  pl.colour = !greyIn || p.Colourises();
  if (p.Shadows != 0 || p.Highlights != 0) {
    pl.tone = newCurve(toneCurve(p.Shadows / 100, p.Highlights / 100));
  }
  if (p.Contrast != 0) pl.contrast = newCurve(contrastCurve(p.Contrast / 100));
  if (!IsZero(p.Curves)) {
    pl.cr = newPointLUT(p.Curves->R, p.Curves->RGB);
    pl.cg = newPointLUT(p.Curves->G, p.Curves->RGB);
    pl.cb = newPointLUT(p.Curves->B, p.Curves->RGB);
  }
  return pl;
}

void plan::pixels(pixelBlock& k, int n, const guide* gd, const guideRow& row, int64_t x0) const {
  constexpr int N = pixelBlock::kSize;
  // Whole blocks every time (fixed trip counts vectorise best); lanes past n
  // hold stale but finite values and are never stored.
  for (int i = 0; i < N; ++i) {
    float Y = 0.2126f * k.r[i] + 0.7152f * k.g[i] + 0.0722f * k.b[i];
    Y = Y < 0 ? 0.0f : Y;
    k.Y[i] = Y;
    k.p[i] = sqrt32(Y);
  }
  if (tone) {
    float base[N];
    for (int i = 0; i < n; ++i) base[i] = gd->at(row, x0 + i, k.p[i]);
    for (int i = 0; i < n; ++i) k.p[i] = (tone->at(base[i]) + k.p[i]) - base[i];
  }
  if (contrast) {
    for (int i = 0; i < n; ++i) k.p[i] = contrast->at(k.p[i]);
  }
  // Below, every lane loads and stores unconditionally and branches are
  // selections between computed values (no short-circuit operators), so
  // the loops vectorise.
  for (int i = 0; i < N; ++i) {
    const float p1 = k.p[i] < 0 ? 0.0f : k.p[i];
    const float L = p1 * p1;
    const float Y = k.Y[i];
    const float r = k.r[i];
    const float g = k.g[i];
    const float b = k.b[i];
    const bool lit = Y > 1e-12f;
    const float f = L / (lit ? Y : 1.0f);
    k.r[i] = lit ? r * f : L;
    k.g[i] = lit ? g * f : L;
    k.b[i] = lit ? b * f : L;
    k.Y[i] = L;
  }
  if (vib != 0) {
    for (int i = 0; i < N; ++i) {
      const float L = k.Y[i];
      const float r = k.r[i];
      const float g = k.g[i];
      const float b = k.b[i];
      const float mx = max3(r, g, b);
      const float mn = min3(r, g, b);
      const bool some = mx > 0;
      const float S = some ? (mx - mn) / (some ? mx : 1.0f) : 0.0f;
      const float f = sat * (1 + vib * (1 - S));
      k.r[i] = L + f * (r - L);
      k.g[i] = L + f * (g - L);
      k.b[i] = L + f * (b - L);
    }
  } else if (sat != 1) {
    for (int i = 0; i < N; ++i) {
      const float L = k.Y[i];
      k.r[i] = L + sat * (k.r[i] - L);
      k.g[i] = L + sat * (k.g[i] - L);
      k.b[i] = L + sat * (k.b[i] - L);
    }
  }
  for (int i = 0; i < N; ++i) {
    const float L = k.Y[i];
    const float r = k.r[i];
    const float g = k.g[i];
    const float b = k.b[i];
    const float mx = max3(r, g, b);
    const float mn = min3(r, g, b);
    const bool over = mx > 1;
    const bool under = mn < 0;
    // The divisors are positive whenever their quotient is used.
    const float tHigh = (1 - L) / (over ? mx - L : 1.0f);
    const float tLow = L / (under ? L - mn : 1.0f);
    const float t1 = over ? tHigh : 1.0f;
    const float t = under ? (tLow < t1 ? tLow : t1) : t1;
    const bool pull = over | under;
    const bool white = L >= 1;
    const float r1 = clamp01(pull ? L + t * (r - L) : r);
    const float g1 = clamp01(pull ? L + t * (g - L) : g);
    const float b1 = clamp01(pull ? L + t * (b - L) : b);
    k.r[i] = white ? 1.0f : r1;
    k.g[i] = white ? 1.0f : g1;
    k.b[i] = white ? 1.0f : b1;
  }
}

}  // namespace adjust::detail
