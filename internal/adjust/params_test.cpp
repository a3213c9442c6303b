/*
 * Tests for the adjustment records. Table cases go through Validate, IsZero, Rect and Colourises.
 * Failures are compared as message text, which pins down both the order of the checks and their
 * exact wording.
 */
#include "adjust/params.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace adjust {
namespace {

// A passing status maps to the empty string, so "" in a case table means valid.
std::string errorOf(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(ParamsTest, IsZero) {
  Params p;
  EXPECT_TRUE(p.IsZero());

  // An identity master curve and the whole-image crop both count as no work.
  p.Curves = Curves{.RGB = {{0, 0}, {255, 255}}};
  p.Crop = Crop{0, 0, 1, 1};
  EXPECT_TRUE(p.IsZero());

  p.Curves = Curves{};
  // Empty lists count as identity curves, so a present but empty Curves is still zero.
  EXPECT_TRUE(p.IsZero()) << "curves holding only empty lists";

  p.Curves->G = {{0, 10}, {255, 255}};
  EXPECT_FALSE(p.IsZero());

  Params neg;
  // -0.0 compares equal to 0, so a negative zero asks for nothing.
  neg.Exposure = -0.0;
  EXPECT_TRUE(neg.IsZero()) << "-0 counts as 0";
}

TEST(ParamsTest, CropOnlyIsNotZeroButItsPixelsAre) {
  Params p;
  p.Crop = Crop{0.1, 0.1, 0.5, 0.5};
  p.Curves = Curves{.R = {{0, 0}, {128, 150}, {255, 255}}};
  EXPECT_FALSE(p.IsZero());
  Params px = p.Pixels();
  EXPECT_FALSE(px.Crop.has_value());
  ASSERT_TRUE(px.Curves.has_value()) << "Pixels keeps the curves";
  EXPECT_EQ(px.Curves->R, p.Curves->R);

  // With the curves gone, only the crop was set, so the pixel record is zero.
  p.Curves.reset();
  EXPECT_TRUE(p.Pixels().IsZero());
}

TEST(ParamsTest, ValidateRanges) {
  struct Case {
    const char* name;
    Params p;
    std::string want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Limits are inclusive. The first slider out of range, in declaration order, decides the
  // message, and NaN or infinity fails the range test.
  const Case cases[] = {
      {"tint at the limit", Params{.Tint = 100}, ""},
      {"exposure at the limit", Params{.Exposure = -3}, ""},
      {"tint just over", Params{.Tint = 100.0001}, "adjust: tint must be between -100 and 100"},
      {"first failure wins", Params{.Exposure = 3.5, .Saturation = 500},
       "adjust: exposure must be between -3 and 3"},
      {"temperature before exposure", Params{.Temperature = -101, .Exposure = 9},
       "adjust: temperature must be between -100 and 100"},
      {"NaN", Params{.Contrast = nan}, "adjust: contrast must be between -100 and 100"},
      {"infinity", Params{.Shadows = -inf}, "adjust: shadows must be between -100 and 100"},
      {"vibrance", Params{.Vibrance = 100.5}, "adjust: vibrance must be between -100 and 100"},
      {"highlights", Params{.Highlights = -200}, "adjust: highlights must be between -100 and 100"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.p.Validate()), c.want) << c.name;
}

TEST(ParamsTest, ValidateOrderRangeThenCropThenCurves) {
  Params p;
  // X + W = 1.1 breaks the crop rule while the one-point red curve is also invalid; the crop
  // message wins because the crop is checked first.
  p.Crop = Crop{0.5, 0, 0.6, 1};
  p.Curves = Curves{.R = {{0, 0}}};
  EXPECT_EQ(errorOf(p.Validate()), "adjust: crop must lie inside the image");
  p.Crop.reset();
  EXPECT_EQ(errorOf(p.Validate()), "adjust: r curve: needs 2 to 16 points");
  p.Saturation = -101;
  EXPECT_EQ(errorOf(p.Validate()), "adjust: saturation must be between -100 and 100");
}

TEST(CropTest, Validate) {
  struct Case {
    Crop c;
    std::string want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An edge ending at 1.000000001 passes and one at 1.000000002 fails. Zero or negative sizes and
  // a negative origin fail, and non-finite values get their own message.
  const Case cases[] = {
      {{0, 0, 1, 1}, ""},
      {{0.5, 0, 0.500000001, 1}, ""},
      {{0, 0.25, 1, 0.750000001}, ""},
      {{0.5, 0, 0.6, 1}, "adjust: crop must lie inside the image"},
      {{0.5, 0, 0.500000002, 1}, "adjust: crop must lie inside the image"},
      {{0, 0, 0, 1}, "adjust: crop must lie inside the image"},
      {{0, 0, 1, -0.5}, "adjust: crop must lie inside the image"},
      {{-0.1, 0, 0.5, 0.5}, "adjust: crop must lie inside the image"},
      {{0, nan, 1, 1}, "adjust: crop values must be numbers"},
      {{0, 0, std::numeric_limits<double>::infinity(), 1}, "adjust: crop values must be numbers"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(c.c.Validate()), c.want) << c.c.X << "," << c.c.Y << "," << c.c.W << "," << c.c.H;
  }
  EXPECT_TRUE(Validate(std::optional<Crop>()).has_value()) << "an absent crop is valid";
}

TEST(CropTest, Rect) {
  struct Case {
    Crop c;
    int64_t w, h;
    PixelRect want;
  };
  // In the second case, 0.0001 of 100 pixels rounds to width 0 and is raised to 1. In the third,
  // round(1000.0000005) = 1000 keeps the edge inside the image. In the fifth, 2.5 and 7.5 round to
  // 3 and 8.
  const Case cases[] = {
      {{0.5, 0.5, 0.5, 0.5}, 3, 3, {2, 2, 1, 1}},
      {{0, 0, 0.0001, 0.0001}, 100, 100, {0, 0, 1, 1}},
      {{0.2, 0.2, 0.8000000005, 0.8000000005}, 1000, 1000, {200, 200, 800, 800}},
      {{0, 0, 1, 1}, 7, 5, {0, 0, 7, 5}},
      {{0.25, 0, 0.5, 1}, 10, 4, {3, 0, 5, 4}},  // 2.5 rounds away from zero
      {{0.9999, 0.9999, 0.0001, 0.0001}, 10, 10, {9, 9, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.c.Rect(c.w, c.h), c.want) << c.c.X << " on " << c.w;
  EXPECT_EQ(Rect(std::optional<Crop>(), 640, 480), (PixelRect{0, 0, 640, 480}));
}

TEST(CropTest, IsZero) {
  EXPECT_TRUE(IsZero(std::optional<Crop>()));
  EXPECT_TRUE((Crop{0, 0, 1, 1}).IsZero());
  EXPECT_TRUE((Crop{-0.0, 0, 1, 1}).IsZero());
  EXPECT_FALSE((Crop{0, 0, 1, 0.999}).IsZero());
}

TEST(CurveTest, Validation) {
  struct Case {
    const char* name;
    Curves c;
    std::string want;
  };
  PointList seventeen;
  // The inputs run 0, 15, ..., 240 and strictly increase, so only the count can fail.
  for (int i = 0; i < 17; ++i) seventeen.push_back({i * 15.0, i * 15.0});
  // Curves are checked in the order rgb, r, g, b, stopping at the first failing curve.
  const Case cases[] = {
      {"one red point", Curves{.R = {{0, 0}}}, "adjust: r curve: needs 2 to 16 points"},
      {"17 master points", Curves{.RGB = seventeen}, "adjust: rgb curve: needs 2 to 16 points"},
      {"16 points", Curves{.B = PointList(seventeen.begin(), seventeen.end() - 1)}, ""},
      {"repeated input", Curves{.RGB = {{0, 0}, {0, 255}}},
       "adjust: rgb curve: point inputs must increase"},
      {"negative output", Curves{.G = {{0, -1}, {255, 255}}},
       "adjust: g curve: points must be between 0 and 255"},
      {"range before order", Curves{.R = {{10, 0}, {5, 300}}},
       "adjust: r curve: points must be between 0 and 255"},
      {"NaN", Curves{.B = {{0, 0}, {std::nan(""), 3}}},
       "adjust: b curve: points must be between 0 and 255"},
      {"rgb before r", Curves{.RGB = {{0, 0}}, .R = {{5, 0}, {1, 0}}},
       "adjust: rgb curve: needs 2 to 16 points"},
  };
  for (const Case& c : cases) {
    Params p;
    p.Curves = c.c;
    EXPECT_EQ(errorOf(p.Validate()), c.want) << c.name;
  }
}

TEST(CurveTest, Identity) {
  // Both exact ends are required, so ending at (250, 250) is not the identity.
  EXPECT_TRUE(detail::identityCurve({}));
  EXPECT_TRUE(detail::identityCurve({{0, 0}, {255, 255}}));
  EXPECT_TRUE(detail::identityCurve({{0, 0}, {128, 128}, {255, 255}}));
  EXPECT_FALSE(detail::identityCurve({{0, 10}, {255, 255}}));
  EXPECT_FALSE(detail::identityCurve({{0, 0}, {128, 140}, {255, 255}}));
  EXPECT_FALSE(detail::identityCurve({{0, 0}, {250, 250}}));
}

TEST(ParamsTest, Colourises) {
  Params p;
  EXPECT_FALSE(p.Colourises());
  p.Curves = Curves{.RGB = {{0, 0}, {128, 160}, {255, 255}}};
  EXPECT_FALSE(p.Colourises()) << "a master curve keeps grey grey";
  p.Curves->R = {{0, 0}, {128, 160}, {255, 255}};
  EXPECT_TRUE(p.Colourises());
  EXPECT_TRUE((Params{.Temperature = 1}).Colourises());
  EXPECT_TRUE((Params{.Tint = -1}).Colourises());
  // Exposure and saturation alone never add colour to grey input.
  EXPECT_FALSE((Params{.Exposure = 1, .Saturation = 50}).Colourises());
}

}  // namespace
}  // namespace adjust
