/*
 * Checks the exact text MarshalJSON writes, that text survives a round trip, that partial and
 * unknown keys are read leniently, and the exact error message for each kind of wrong type.
 */
#include "adjust/json.h"

#include <gtest/gtest.h>

namespace adjust {
namespace {

TEST(JSONTest, WritesNumbersInFieldOrderWithoutAbsentMembers) {
  // 80 is whole and prints as an integer. 1e-7 has a fraction, stays a double and prints as 1e-07.
  Params p{.Temperature = 80, .Exposure = -0.5, .Saturation = 1e-7};
  EXPECT_EQ(MarshalJSON(p),
            R"({"temperature":80,"tint":0,"exposure":-0.5,"contrast":0,"highlights":0,)"
            R"("shadows":0,"vibrance":0,"saturation":1e-07})");
}

TEST(JSONTest, WritesOnlyNonEmptyCurvesAndTheWholeCrop) {
  Params p;
  p.Curves = Curves{.R = {{0, 0}, {128, 150.5}, {255, 255}}};
  p.Crop = Crop{0.25, 0, 0.5, 1};
  EXPECT_EQ(MarshalJSON(p),
            R"({"temperature":0,"tint":0,"exposure":0,"contrast":0,"highlights":0,"shadows":0,)"
            R"("vibrance":0,"saturation":0,"curves":{"r":[[0,0],[128,150.5],[255,255]]},)"
            R"("crop":{"x":0.25,"y":0,"w":0.5,"h":1}})");
  // A present Curves with every list empty still writes an empty curves object.
  p.Curves = Curves{};
  EXPECT_NE(MarshalJSON(p).find(R"("curves":{})"), std::string::npos);
}

// The round trip compares the re-marshalled text. R was empty, so it is never written and reads
// back empty.
TEST(JSONTest, RoundTrip) {
  Params p{.Temperature = -12.25, .Tint = 3, .Exposure = 0.1, .Contrast = 33.3,
           .Highlights = -100, .Shadows = 100, .Vibrance = 0.3, .Saturation = -7};
  p.Curves = Curves{.RGB = {{0, 10}, {255, 240}}, .B = {{0, 0}, {64, 80}, {255, 255}}};
  p.Crop = Crop{0.1, 0.2, 0.3, 0.4};
  auto back = ParseJSON(MarshalJSON(p));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(MarshalJSON(*back), MarshalJSON(p));
  EXPECT_EQ(back->Temperature, -12.25);
  EXPECT_EQ(back->Crop->Y, 0.2);
  EXPECT_EQ(back->Curves->B, p.Curves->B);
  EXPECT_TRUE(back->Curves->R.empty());
}

// The unknown "x" in curves, "r" in crop and "extra" at the top level are ignored. Null tint and
// the missing crop h keep 0.
TEST(JSONTest, ReadsPartialRecordsAndIgnoresUnknownKeys) {
  auto p = ParseJSON(
      R"({"exposure": 1, "tint": null, "curves": {"g": [[0, 0], [255, 200]], "x": 1},)"
      R"( "crop": {"x": 0.5, "w": 0.5, "r": 1.5}, "extra": "ignored"})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Exposure, 1);
  EXPECT_EQ(p->Tint, 0);
  ASSERT_TRUE(p->Curves);
  EXPECT_EQ(p->Curves->G, (PointList{{0, 0}, {255, 200}}));
  ASSERT_TRUE(p->Crop);
  EXPECT_EQ(p->Crop->X, 0.5);
  EXPECT_EQ(p->Crop->W, 0.5);
  EXPECT_EQ(p->Crop->H, 0);

  // A null curves or crop reads as absent, leaving a record for which IsZero holds.
  auto none = ParseJSON(R"({"curves": null, "crop": null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Curves);
  EXPECT_FALSE(none->Crop);
  EXPECT_TRUE(none->IsZero());
}

TEST(JSONTest, FromJSONValue) {
  nlohmann::json j = {{"adjust", {{"shadows", 40}}}};
  auto p = FromJSON(j["adjust"]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Shadows, 40);
  // A default-constructed json value is null, which reads as the zero record.
  auto null = FromJSON(nlohmann::json());
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->IsZero());
  auto ordered = FromJSON(nlohmann::ordered_json{{"contrast", 5}});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->Contrast, 5);
}

TEST(JSONTest, RejectsWrongTypes) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"tint": "5"})", "adjust: tint must be a number, not string"},
      {R"({"curves": []})", "adjust: curves must be an object, not array"},
      {R"({"curves": {"r": [[0, 0, 1]]}})", "adjust: curves.r[0] must be a point [x, y], not array"},
      {R"({"curves": {"b": [[0, 0], [true, 1]]}})", "adjust: curves.b[1][0] must be a number, not boolean"},
      {R"({"curves": {"rgb": {}}})", "adjust: curves.rgb must be an array of points, not object"},
      {R"({"crop": {"h": "1"}})", "adjust: crop.h must be a number, not string"},
      {R"([1])", "adjust: parameters must be an object, not array"},
  };
  for (const Case& c : cases) {
    auto p = ParseJSON(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // Truncated text fails in the parser, before any type check runs.
  auto bad = ParseJSON(R"({"tint": )");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("adjust: invalid JSON: ")) << bad.error().Message();
}

}  // namespace
}  // namespace adjust
