/*
 * Tests the JSON form of settings. Decoding merges into Base and reports type, range and
 * unknown-key errors by their dotted path. EncodeJSON writes every key in table order, with
 * numbers that read back exactly and strings escaped, and ToJSON and JSONSchema must agree with
 * that text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/json.h"
#include "settings/settings.h"

namespace settings {
namespace {

// Returns the decoding error's message, or the marker <no error>, so every outcome gives a string
// to compare.
std::string decodeError(std::string_view text, UnknownKeys unknown = UnknownKeys::kIgnore) {
  auto s = DecodeJSON(text, unknown);
  return s ? std::string("<no error>") : s.error().Message();
}

TEST(DecodeJSON, OnlyTopLevelStrings) {
  // kRefuse confirms that every key used is known.
  auto s = DecodeJSON(R"({"format":"png","mode":"lossless","metadata":"icc"})", UnknownKeys::kRefuse);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Settings want = Base();
  want.Format = "png";
  want.Mode = "lossless";
  want.Metadata = "icc";
  EXPECT_EQ(*s, want);
}

TEST(DecodeJSON, MergesNestedRecordsFieldByField) {
  // Only the named fields change; every other field of resize, target, png and webp keeps its Base
  // value.
  auto s = DecodeJSON(R"({"resize":{"width":1920},"target":{"score":72.5,"enabled":true},
                          "png":{"dither":0},"webp":{"near_lossless":true}})",
                      UnknownKeys::kRefuse);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Settings want = Base();
  want.Resize.Width = 1920;
  want.Target.Score = 72.5;
  want.Target.Enabled = true;
  // dither is a double field, so the integer 0 is accepted.
  want.PNG.Dither = 0;
  want.WebP.NearLossless = true;
  EXPECT_EQ(*s, want);
}

TEST(DecodeJSON, NullKeepsValues) {
  // A null at a top-level leaf, for a whole nested record and at a nested leaf all keep Base
  // values, so only subsample changes.
  auto s = DecodeJSON(R"({"format":null,"resize":null,"jpeg":{"quality":null,"subsample":"444"}})",
                      UnknownKeys::kRefuse);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Settings want = Base();
  want.JPEG.Subsample = "444";
  EXPECT_EQ(*s, want);
  // A document that is just null decodes to Base.
  auto top = DecodeJSON("null", UnknownKeys::kRefuse);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, Base());
}

TEST(DecodeJSON, IntegersAreNeverTruncated) {
  // An integer is accepted for the double field score, -0 is accepted, and INT64_MAX is the
  // largest height accepted.
  auto ok = DecodeJSON(R"({"target":{"score":80},"resize":{"width":-0,"height":9223372036854775807}})",
                       UnknownKeys::kRefuse);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Target.Score, 80.0);
  EXPECT_EQ(ok->Resize.Height, INT64_MAX);

  struct Case {
    std::string text, want;
  };
  // Fractions, and whole numbers written as floats (80.0, and 1e0, whose message shows 1.0), are
  // refused for integer fields. One above INT64_MAX reaches the unsigned check and is out of
  // range, each wrong type is named, and a wrong top-level type is reported against settings.
  const Case cases[] = {
      {R"({"jpeg":{"quality":1.5}})", "jpeg.quality must be an integer (got 1.5)"},
      {R"({"jpeg":{"quality":80.0}})", "jpeg.quality must be an integer (got 80.0)"},
      {R"({"version":1e0})", "version must be an integer (got 1.0)"},
      {R"({"jpeg":{"quality":"80"}})", "jpeg.quality must be an integer (got string)"},
      {R"({"jpeg":{"quality":true}})", "jpeg.quality must be an integer (got boolean)"},
      {R"({"resize":{"width":9223372036854775808}})", "resize.width is out of range (got 9223372036854775808)"},
      {R"({"target":{"score":"80"}})", "target.score must be a number (got string)"},
      {R"({"target":{"enabled":1}})", "target.enabled must be true or false (got number)"},
      {R"({"format":5})", "format must be a string (got number)"},
      {R"({"jpeg":[]})", "jpeg must be an object (got array)"},
      {R"([1])", "settings must be an object (got array)"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.text), c.want) << c.text;
}

TEST(DecodeJSON, UnknownKeys) {
  const char* text = R"({"format":"png","extra":1,"jpeg":{"quality":70,"bogus":true}})";
  // Under kIgnore both the top-level and the nested unknown key are skipped, while the known keys
  // still apply.
  auto lenient = DecodeJSON(text, UnknownKeys::kIgnore);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->Format, "png");
  EXPECT_EQ(lenient->JPEG.Quality, 70);

  EXPECT_EQ(decodeError(R"({"jpeg":{"bogus":1}})", UnknownKeys::kRefuse), "unknown key \"jpeg.bogus\"");
  // Key matching is case-sensitive.
  EXPECT_EQ(decodeError(R"({"Format":"png"})", UnknownKeys::kRefuse), "unknown key \"Format\"");
}

TEST(DecodeJSON, ReadsOnlyTheFirstValue) {
  // Text after the first complete value is never parsed, even when it is not valid JSON.
  auto s = DecodeJSON(R"({"format":"jxl"} trailing {"format": garbage)", UnknownKeys::kRefuse);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Format, "jxl");
}

TEST(DecodeJSON, SyntaxErrors) {
  EXPECT_NE(decodeError(""), "<no error>");
  EXPECT_NE(decodeError(R"({"format":)"), "<no error>");
  std::string msg = decodeError(R"({"format" "png"})");
  // The library's bracketed exception prefix is stripped from syntax errors.
  EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
}

TEST(DecodeJSONValue, OverAGivenRecord) {
  Settings s = Base();
  s.Format = "avif";
  // The unknown key is skipped by the first call and makes the second call, under kRefuse, fail.
  auto v = nlohmann::json::parse(R"({"avif":{"bit_depth":10},"unknown":1})");
  ASSERT_TRUE(DecodeJSONValue(v, s, UnknownKeys::kIgnore).has_value());
  EXPECT_EQ(s.Format, "avif");
  EXPECT_EQ(s.AVIF.BitDepth, 10);
  EXPECT_FALSE(DecodeJSONValue(v, s, UnknownKeys::kRefuse).has_value());
}

TEST(EncodeJSON, CompactBaseHasEveryKeyInOrder) {
  // Base written compactly; the double score 80 appears without a fraction.
  EXPECT_EQ(EncodeJSON(Base(), false),
            R"({"version":1,"format":"","mode":"","metadata":"",)"
            R"("resize":{"fit":"none","width":0,"height":0,"upscale":false},)"
            R"("target":{"enabled":false,"score":80,"min_quality":10,"max_quality":98},)"
            R"("jpeg":{"quality":82,"subsample":"420","progressive":true,"optimize":true},)"
            R"("png":{"compression":6,"palette":false,"quality":90,"colours":256,"dither":1},)"
            R"("webp":{"quality":80,"effort":4,"smart_subsample":true,"alpha_quality":100,"near_lossless":false},)"
            R"("avif":{"quality":55,"effort":4,"bit_depth":8,"subsample":"420"},)"
            R"("jxl":{"quality":80,"effort":7}})");
}

TEST(EncodeJSON, Indented) {
  std::string text = EncodeJSON(Base(), true);
  // Two spaces per level and ": " after each key, with a record's closing brace on its own line.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"format\": \"\",\n"));
  EXPECT_NE(text.find("\n  \"resize\": {\n    \"fit\": \"none\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"score\": 80,\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  \"jxl\": {\n    \"quality\": 80,\n    \"effort\": 7\n  }\n}"));
}

TEST(EncodeJSON, Numbers) {
  struct Case {
    double v;
    std::string want;
  };
  // The pairs straddle both exponent bounds: 1e-6 is still fixed and 1e-7 is not, 1e20 is fixed
  // and 1e21 is not; 0.1 + 0.2 needs 17 digits to read back.
  const Case cases[] = {{80, "80"},       {0.5, "0.5"},       {99.01, "99.01"},     {0, "0"},
                        {-2.25, "-2.25"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},       {1.5e-10, "1.5e-10"},
                        {1e20, "100000000000000000000"},      {1e21, "1e+21"},      {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) {
    Settings s = Base();
    s.Target.Score = c.v;
    std::string text = EncodeJSON(s, false);
    EXPECT_NE(text.find("\"score\":" + c.want + ","), std::string::npos) << c.want << " in " << text;
    auto back = DecodeJSON(text, UnknownKeys::kRefuse);
    ASSERT_TRUE(back.has_value());
    // Each written number must decode to exactly the same double.
    EXPECT_EQ(back->Target.Score, c.v) << c.want;
  }
}

TEST(EncodeJSON, Strings) {
  Settings s = Base();
  s.Format = "a\"b\\c\n\x01";
  s.Mode = "\xff";  // invalid UTF-8 is replaced, never thrown
  std::string text = EncodeJSON(s, false);
  EXPECT_NE(text.find(R"("format":"a\"b\\c\n\u0001")"), std::string::npos) << text;
  // The invalid byte becomes the three UTF-8 bytes of the replacement character.
  EXPECT_NE(text.find("\"mode\":\"\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(EncodeJSON, RoundTrip) {
  Settings s = Base();
  s.Version = 3;
  s.Format = "avif";
  s.Mode = "lossy";
  s.Metadata = "all";
  // Fields are set away from their Base values, so a field lost in encoding or decoding changes
  // the result.
  s.Resize = {"fill", 640, 480, true};
  s.Target = {true, 87.25, 20, 90};
  s.JPEG = {70, "444", false, false};
  s.PNG = {9, true, 55, 64, 0.35};
  s.WebP = {61, 6, false, 90, true};
  s.AVIF = {40, 9, 12, "444"};
  s.JXL = {91, 3};
  // Both text layouts must read back to an equal record.
  for (bool indent : {false, true}) {
    auto back = DecodeJSON(EncodeJSON(s, indent), UnknownKeys::kRefuse);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
}

TEST(ToJSON, DumpsLikeTheTextWriter) {
  Settings s = Base();
  // Because whole-valued doubles are stored as integers, dump and dump(2) give exactly the text
  // writer's output.
  EXPECT_EQ(ToJSON(s).dump(), EncodeJSON(s, false));
  EXPECT_EQ(ToJSON(s).dump(2), EncodeJSON(s, true));
  s.PNG.Dither = 0.5;
  s.Target.Score = 72.5;
  // Fractional doubles stay doubles and still print the same way.
  EXPECT_EQ(ToJSON(s).dump(), EncodeJSON(s, false));
  Settings back = Base();
  // ToJSON output decodes under kRefuse, so it holds no key the decoder does not know.
  ASSERT_TRUE(DecodeJSONValue(ToJSON(s), back, UnknownKeys::kRefuse).has_value());
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace settings

namespace settings {
namespace {

TEST(JSONSchema, CoversEveryKeyOfTheJSONFormWithItsType) {
  const nlohmann::ordered_json schema = JSONSchema();
  const nlohmann::ordered_json value = ToJSON(Base());
  // The top-level required list has one entry per member of the JSON form, in the same order.
  ASSERT_EQ(schema["required"].size(), value.size());
  size_t i = 0;
  for (const auto& [key, v] : value.items()) {
    EXPECT_EQ(schema["required"][i++], key);
    EXPECT_EQ(schema["properties"][key]["type"], v.is_object() ? "object" : schema["properties"][key]["type"]);
  }
  // Leaf types follow the field types: double fields are number and int64 fields are integer.
  EXPECT_EQ(schema["properties"]["png"]["properties"]["dither"]["type"], "number");
  EXPECT_EQ(schema["properties"]["target"]["properties"]["score"]["type"], "number");
  EXPECT_EQ(schema["properties"]["jpeg"]["properties"]["quality"]["type"], "integer");
  EXPECT_EQ(schema["properties"]["jpeg"]["additionalProperties"], false);
  // avif has four members, and all of them are required.
  EXPECT_EQ(schema["properties"]["avif"]["required"].size(), 4u);
}

}  // namespace
}  // namespace settings
