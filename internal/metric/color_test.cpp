/*
 * Checks the per-pixel colour steps against plain references: sRGB decoding against the exact
 * curve in double precision, the cube root against std::cbrt, the XYB transform on greys and pure
 * primaries, the clamping of negative mixes, and alpha blending.
 */
#include "metric/color.h"

#include <gtest/gtest.h>

#include <cmath>

namespace metric::detail {
namespace {

// The exact sRGB decoding curve, the reference the rational fit is measured against.
double exactSrgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

TEST(ColorTest, SrgbDecodingFollowsTheCurve) {
  EXPECT_EQ(srgbToLinear(0.0f), 0.0f);
  // Below 0.04045 the linear branch is chosen, so the result must equal that float product bit for
  // bit.
  EXPECT_EQ(srgbToLinear(0.04f), mul(0.04f, 0.07739938f));
  EXPECT_NEAR(srgbToLinear(1.0f), 1.0, 1e-6);
  for (int i = 0; i <= 255; ++i) {
    const float v = mul(static_cast<float>(i), 0.003921569f);
    // The tolerance is 2e-5 absolute plus 1e-4 relative, and the fit must meet it at every one of
    // the 256 levels.
    EXPECT_NEAR(srgbToLinear(v), exactSrgbToLinear(v), 2e-5 + 1e-4 * exactSrgbToLinear(v)) << i;
    // Decoding is odd: the sign is split off before the curve and put back after, so negation
    // commutes exactly.
    EXPECT_EQ(srgbToLinear(-v), -srgbToLinear(v)) << i;
  }
}

TEST(ColorTest, CubeRootAndAdd) {
  // A zero input takes the bits == 0 path, so the Newton steps stay at 0 and only the addend comes
  // back.
  EXPECT_EQ(cubeRootAndAdd(0.0f, 0.25f), 0.25f);
  for (float x : {1e-6f, 0.0037930734f, 0.01f, 0.125f, 0.5f, 1.0f, 3.0f, 27.0f, 1000.0f}) {
    EXPECT_NEAR(cubeRootAndAdd(x, 0.0f), std::cbrt(static_cast<double>(x)), 1e-6 * std::cbrt(x)) << x;
    EXPECT_NEAR(cubeRootAndAdd(x, 1.0f), std::cbrt(static_cast<double>(x)) + 1, 2e-7 * (std::cbrt(x) + 1)) << x;
  }
}

TEST(ColorTest, NegativeBiasCubeRoot) {
  EXPECT_NEAR(negBiasCbrt(), -0.1559542, 1e-7);
  EXPECT_EQ(kXybBias, 0.0037930733524262905);
}

TEST(ColorTest, XybOfGreys) {
  float x, y, b;
  xybPixel(0, 0, 0, negBiasCbrt(), x, y, b);
  EXPECT_NEAR(x, 0.42, 1e-6);
  EXPECT_NEAR(y, 0.01, 1e-6);
  EXPECT_NEAR(b, 0.55, 1e-6);
  // Greys have no X (up to the fit of the mixing rows) and a blue-yellow
  // value that does not depend on the brightness.
  for (float v : {0.05f, 0.2f, 0.5f, 1.0f}) {
    xybPixel(v, v, v, negBiasCbrt(), x, y, b);
    EXPECT_NEAR(x, 0.42, 1e-5) << v;
    EXPECT_NEAR(b, 0.55, 1e-5) << v;
    EXPECT_GT(y, 0.01f) << v;
  }
  // Red drives X up, blue drives B up.
  float x2, y2, b2;
  xybPixel(1, 0, 0, negBiasCbrt(), x2, y2, b2);
  EXPECT_GT(x2, 0.42f);
  xybPixel(0, 0, 1, negBiasCbrt(), x2, y2, b2);
  EXPECT_GT(b2, 0.55f);
}

TEST(ColorTest, NegativeMixesCountAsZero) {
  float x1, y1, b1, x2, y2, b2;
  xybPixel(-1, -1, -1, negBiasCbrt(), x1, y1, b1);
  xybPixel(-2, -3, -4, negBiasCbrt(), x2, y2, b2);
  // Each mix is clamped to zero before the cube root, and all three mixes are negative for both
  // pixels, so their outputs are identical.
  EXPECT_EQ(x1, x2);
  EXPECT_EQ(y1, y2);
  EXPECT_EQ(b1, b2);
}

TEST(ColorTest, BlendKeepsOpaqueValues) {
  for (float v : {0.0f, 0.3f, 1.0f}) {
    EXPECT_EQ(blendValue(v, 1.0f, 0.1f), v);
    // With zero coverage only the background remains, whatever v is.
    EXPECT_EQ(blendValue(v, 0.0f, 0.9f), 0.9f);
  }
  EXPECT_NEAR(blendValue(1.0f, 0.5f, 0.0f), 0.5, 1e-7);
}

}  // namespace
}  // namespace metric::detail
