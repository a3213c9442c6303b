/*
 * Checks the shared colour tables, the two interpolated table lookups and the curve functions that
 * feed them, by pinning exact values at endpoints and fixed points and checking the direction each
 * control moves values. The lookups are tested against simple functions such as x squared and 1 -
 * x, where the expected output can be worked by hand.
 */
#include "adjust/curve.h"

#include <cmath>

#include <gtest/gtest.h>

#include "adjust/luts.h"

namespace adjust::detail {
namespace {

TEST(LUTTest, Tables) {
  const LUTs& t = initLUTs();
  EXPECT_EQ(&t, &initLUTs()) << "built once";
  EXPECT_EQ(t.lin8[0], 0.0f);
  EXPECT_EQ(t.lin8[255], 1.0f);
  EXPECT_EQ(t.lin16[65535], 1.0f);
  EXPECT_NEAR(t.lin8[118], 0.181, 0.001);
  // The encode table has 4096 steps plus two spare entries, and both spares clamp their position
  // to 1, so they hold the same value as entry 4096.
  EXPECT_EQ(std::size(t.enc), 4098u);
  EXPECT_EQ(t.enc[4096], 1.0f);
  EXPECT_EQ(t.enc[4097], 1.0f);
  EXPECT_EQ(encode(t, 1.0f), 1.0f);
  EXPECT_EQ(encode(t, 0.0f), 0.0f);
  EXPECT_NEAR(encode(t, 0.18f), linearToSRGB(0.18), 1e-6);
}

// For 0.3, s is 307.2, so the lookup blends entries 307 and 308 at u = 0.2; the chord error of x
// squared there is 0.2 * 0.8 / 1024^2, about 1.5e-7, well inside 1e-6.
TEST(CurveTest, LookupPassesValuesOutsideTheUnitInterval) {
  const curve c = newCurve([](double x) { return x * x; });
  EXPECT_EQ(c.at(-0.5f), -0.5f);
  EXPECT_EQ(c.at(0.0f), 0.0f);
  EXPECT_EQ(c.at(1.0f), 1.0f);
  EXPECT_EQ(c.at(1.25f), 1.25f);
  EXPECT_NEAR(c.at(0.5f), 0.25f, 1e-6);
  EXPECT_NEAR(c.at(0.3f), 0.09f, 1e-6);
}

TEST(CurveTest, PointLookupClampsAtTheTop) {
  const pointLUT t([](double x) { return 1 - x; });
  EXPECT_EQ(t.at(0.0f), 1.0f);
  EXPECT_EQ(t.at(1.0f), 0.0f);
  EXPECT_EQ(t.at(3.0f), 0.0f);
  EXPECT_NEAR(t.at(0.25f), 0.75f, 1e-6);
}

TEST(CurveTest, ToneCurve) {
  EXPECT_EQ(liftFactor(0.5), 1.0);
  EXPECT_DOUBLE_EQ(liftFactor(-0.5), -0.45);
  EXPECT_EQ(lift(0.7, 2), 0.7) << "only values below 0.6 move";
  EXPECT_DOUBLE_EQ(lift(0.3, 1), 0.3 + 0.3 * 0.25);
  const Func none = toneCurve(0, 0);
  for (double b : {0.0, 0.2, 0.5, 0.9, 1.0}) EXPECT_DOUBLE_EQ(none(b), b);
  const Func shadows = toneCurve(0.5, 0);
  EXPECT_GT(shadows(0.2), 0.2);
  EXPECT_DOUBLE_EQ(shadows(0.8), 0.8);
  const Func highlights = toneCurve(0, 0.5);
  EXPECT_DOUBLE_EQ(highlights(0.8), 1 - (0.2 - 0.45 * 0.2 * (2.0 / 3) * (2.0 / 3)));
  EXPECT_GT(highlights(0.8), 0.8) << "positive highlights lift bright values";
  EXPECT_LT(toneCurve(0, -0.5)(0.8), 0.8) << "negative highlights recover them";
  EXPECT_DOUBLE_EQ(highlights(0.2), 0.2);
}

// The pivot sqrt(0.18) is about 0.424. With contrast 0.5, 0.3 lies below it and moves down, while
// 0.6 lies above it and moves up; negative contrast reverses this.
TEST(CurveTest, ContrastKeepsItsFixedPoints) {
  const double p0 = std::sqrt(0.18);
  for (double c : {-1.0, -0.3, 0.4, 1.0}) {
    const Func f = contrastCurve(c);
    EXPECT_DOUBLE_EQ(f(0), 0);
    EXPECT_NEAR(f(p0), p0, 1e-15);
    EXPECT_DOUBLE_EQ(f(1), 1);
  }
  EXPECT_LT(contrastCurve(0.5)(0.3), 0.3);
  EXPECT_GT(contrastCurve(0.5)(0.6), 0.6);
  EXPECT_GT(contrastCurve(-0.5)(0.3), 0.3);
}

// Coordinates are divided by 255, so (0, 51) and (255, 204) become (0, 0.2) and (1, 0.8). Inputs
// outside 0..1 return the end values.
TEST(CurveTest, Spline) {
  const Func line = spline({{0, 51}, {255, 204}});
  EXPECT_DOUBLE_EQ(line(0.5), 0.5);
  EXPECT_DOUBLE_EQ(line(0), 0.2);
  EXPECT_DOUBLE_EQ(line(-1), 0.2);
  EXPECT_DOUBLE_EQ(line(2), 0.8);

  const PointList pts{{0, 0}, {64, 100}, {128, 150}, {255, 255}};
  const Func s = spline(pts);
  for (const Point& p : pts) EXPECT_NEAR(s(p[0] / 255), p[1] / 255, 1e-12);
  // A natural spline bows above the chord between the first two points here.
  EXPECT_GT(s(32.0 / 255), 50.0 / 255);

  // The spike to 255 at x = 40 would make the spline swing below zero on the way down, so every
  // sample must stay inside 0..1.
  const Func clamped = spline({{0, 0}, {40, 255}, {80, 0}, {255, 0}});
  for (int i = 0; i <= 100; ++i) {
    const double y = clamped(i / 100.0);
    EXPECT_GE(y, 0);
    EXPECT_LE(y, 1);
  }
}

// In the reversed order the channel curve first doubles 0.8 to 1.6, which clamps to 1, and the
// master then halves that to 0.5.
TEST(CurveTest, PointLUTAppliesTheChannelCurveFirst) {
  // Channel halves, master doubles (clamped): master(channel(x)) = x below 1.
  const PointList half{{0, 0}, {255, 127.5}};
  const PointList twice{{0, 0}, {127.5, 255}};
  const pointLUT t = newPointLUT(half, twice);
  EXPECT_NEAR(t.at(0.4f), 0.4f, 1e-6);
  const pointLUT rev = newPointLUT(twice, half);
  EXPECT_NEAR(rev.at(0.8f), 0.5f, 1e-6);
  const pointLUT id = newPointLUT({}, {{0, 0}, {128, 128}, {255, 255}});
  EXPECT_NEAR(id.at(0.3f), 0.3f, 1e-6);
}

}  // namespace
}  // namespace adjust::detail
