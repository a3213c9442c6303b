// Per-pixel colour steps of the metric: sRGB decoding, the cube root and
// the positive XYB transform, all in fixed 32-bit arithmetic.
#ifndef ZARN_METRIC_COLOR_H_
#define ZARN_METRIC_COLOR_H_

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "metric/arith.h"

namespace metric::detail {

// Rational fit of the sRGB decoding curve, numerator p0 … p4 and
// denominator q0 … q4.
inline constexpr std::array<float, 5> tfP = {0.00022002483f, 0.010436376f, 0.16248204f, 0.7961565f, 0.8210153f};
inline constexpr std::array<float, 5> tfQ = {0.2631847f, 1.0769765f, 0.49875283f, -0.055124983f, 0.006521209f};

// Bias added to the LMS-like mix before the cube root.
inline constexpr float kXybBias = static_cast<float>(0.0037930733524262905);

// -∛bias, computed once.
float negBiasCbrt();

// Both branches are computed and one is chosen, so that row loops over this
// vectorise.
inline float srgbToLinear(float v) {
  const float x = std::fabs(v);
  const float low = mul(x, 0.07739938f);
  const double xd = x;
  double p = tfP[4];
  double q = tfQ[4];
  for (int i = 3; i >= 0; --i) {
    p = round32(xd * p + static_cast<double>(tfP[static_cast<size_t>(i)]));
    q = round32(xd * q + static_cast<double>(tfQ[static_cast<size_t>(i)]));
  }
  const float high = static_cast<float>(p) / static_cast<float>(q);
  const float r = x <= 0.04045f ? low : high;
  return v < 0 ? -r : r;
}

// About ∛x + addend for x >= 0: a bit-level first guess and Newton steps
// towards x^(-1/3).
inline float cubeRootAndAdd(float x, float addend) {
  const float x3 = mul(0.33333334f, x);
  const auto bits = std::bit_cast<uint32_t>(x);
  const int32_t e = static_cast<int32_t>(bits) >> 23;
  const float guess = std::bit_cast<float>(0x54800000u - static_cast<uint32_t>(e) * 0x2AAAAAu);
  float r = bits == 0 ? 0.0f : guess;
  for (int i = 0; i < 3; ++i) r = fma(mul(mul(r, r), mul(r, r)), -x3, mul(r, 1.3333334f));
  const float r4 = mul(mul(r, r), mul(r, r));
  const float t = fma(r4, -x, r);
  r = fma(t, 0.33333334f, r);
  return fma(mul(r, r), x, addend);
}

// Linear r, g, b to the positive XYB values of one pixel.
inline void xybPixel(float r, float g, float b, float negCbrt, float& outX, float& outY, float& outB) {
  float m0 = fma(r, 0.3f, fma(g, 0.622f, fma(b, 0.078f, kXybBias)));
  float m1 = fma(r, 0.23f, fma(g, 0.692f, fma(b, 0.078f, kXybBias)));
  float m2 = fma(r, 0.24342269f, fma(g, 0.20476745f, fma(b, 0.55180985f, kXybBias)));
  m0 = m0 < 0 ? 0.0f : m0;
  m1 = m1 < 0 ? 0.0f : m1;
  m2 = m2 < 0 ? 0.0f : m2;
  const float c0 = cubeRootAndAdd(m0, negCbrt);
  const float c1 = cubeRootAndAdd(m1, negCbrt);
  const float c2 = cubeRootAndAdd(m2, negCbrt);
  const float x = mul(0.5f, sub(c0, c1));
  const float y = mul(0.5f, add(c0, c1));
  outX = fma(x, 14.0f, 0.42f);
  outY = add(0.01f, y);
  outB = add(0.55f, sub(c2, y));
}

// A colour value v with coverage a over the background bg.
inline float blendValue(float v, float a, float bg) { return fma(v, a, mul(sub(1.0f, a), bg)); }

}  // namespace metric::detail

#endif  // ZARN_METRIC_COLOR_H_
