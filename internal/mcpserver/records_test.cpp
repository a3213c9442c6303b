/*
 * Tests the record layer through its public functions: round1's rounding, the encoder's rule of
 * leaving out empty optional properties while always writing required ones, argument decoding with
 * its integer range and NUL checks, and the schema's property order. Expected JSON is compared as
 * exact strings, so the key order of the encoder output is part of what is checked.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcpserver/records.h"

namespace mcpserver {
namespace {

TEST(RecordsTest, Round1HalvesAwayFromZero) {
  struct Case {
    double in, want;
  } cases[] = {{12.25, 12.3}, {-12.25, -12.3}, {0, 0}, {12.24, 12.2}, {-0.04, 0}, {99.95, 100}, {0.05, 0.1}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(round1(c.in), c.want) << c.in;
}

TEST(RecordsTest, OptionalPropertiesLeftOutRequiredAlwaysWritten) {
  FileOut skipped;
  skipped.Source = "/s/a.png";
  skipped.Skipped = "output already exists";
  // Only the required source and the non-empty skipped text appear; every zero count and empty
  // string is dropped.
  EXPECT_EQ(Dump(ToJson(skipped)), R"({"source":"/s/a.png","skipped":"output already exists"})");

  FileOut full;
  full.Source = "/s/a.png";
  full.Output = "/t/a.webp";
  full.OriginalBytes = 100;
  full.FinalBytes = 40;
  full.SavedPercent = 60;
  full.Quality = 80;
  // Score 0 and TargetMet false are set optionals, so they are written despite their zero and
  // false values, while Width and Height stay 0 and are left out.
  full.Score = 0;
  full.TargetMet = false;
  full.Verified = true;
  EXPECT_EQ(Dump(ToJson(full)),
            R"({"source":"/s/a.png","output":"/t/a.webp","original_bytes":100,"final_bytes":40,)"
            R"("saved_percent":60.0,"quality":80,"ssimulacra2":0.0,"target_met":false,"lossless_verified":true})");

  // settings is required and unset, so it is written as null; dry_run, files and totals are
  // optional and omitted.
  EXPECT_EQ(Dump(ToJson(DirOutput{})), R"({"source_dir":"","target_dir":"","settings":null,"files_found":0})");
  DirOutput d;
  // A present Totals is written whole, zeros included, because all its fields are required.
  d.Totals = Totals{};
  d.Planned = std::vector<std::string>{"/t/a.webp"};
  EXPECT_EQ(Dump(ToJson(d)),
            R"({"source_dir":"","target_dir":"","settings":null,"files_found":0,"planned_outputs":["/t/a.webp"],)"
            R"("totals":{"written":0,"failed":0,"skipped":0,"original_bytes":0,"final_bytes":0,)"
            R"("saved_percent":0.0,"seconds":0.0}})");
  PresetsOutput p;
  // A set but empty list writes [] rather than null.
  p.Presets = std::vector<std::string>{};
  EXPECT_EQ(Dump(ToJson(p)), R"({"dir":"","presets":[]})");
  EncodersOutput e;
  e.Libvips = "8.16.1";
  // Lossless stays empty and is omitted; available_formats is required and unset, hence null.
  e.Problems["avif"] = "no encoder";
  EXPECT_EQ(Dump(ToJson(e)), R"({"libvips":"8.16.1","available_formats":null,"problems":{"avif":"no encoder"}})");
}

TEST(RecordsTest, DecodingArguments) {
  // quality 80.0 is a whole float and decodes to 80; target_score null leaves the optional unset,
  // as an absent effort does.
  auto d = DecodeDirInput(Json::parse(
      R"({"source_dir":"/s","target_dir":"/t","dry_run":true,"quality":80.0,"target_score":null,"width":640,"preset":"web"})"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->SourceDir, "/s");
  EXPECT_TRUE(d->DryRun);
  EXPECT_EQ(d->Settings.Quality, 80);
  EXPECT_FALSE(d->Settings.TargetScore);
  EXPECT_FALSE(d->Settings.Effort);
  EXPECT_EQ(d->Settings.Width, 640);
  EXPECT_EQ(d->Settings.Preset, "web");

  // 1e30 is a float and fails the whole-number check, while 18446744073709551615 parses as
  // unsigned and fails the separate range check, each with its own message.
  auto big = DecodeImageInput(Json::parse(R"({"source_path":"a","target_dir":"b","quality":1e30})"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), R"(decoding "arguments": quality: 1e+30 is not a whole number in range)");
  auto huge = DecodeImageInput(Json::parse(R"({"source_path":"a","target_dir":"b","width":18446744073709551615})"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), R"(decoding "arguments": width: 18446744073709551615 is out of range)");
}

TEST(RecordsTest, TextWithANulIsRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL and the text after it in the string.
  const std::string nul = "img0.png\0.x"s;
  struct Case {
    const char* property;
    std::function<base::Status(const Json&)> decode;
  } cases[] = {
      {"source_dir", [](const Json& a) -> base::Status { ZARN_RETURN_IF_ERROR(DecodeDirInput(a)); return {}; }},
      {"target_dir", [](const Json& a) -> base::Status { ZARN_RETURN_IF_ERROR(DecodeDirInput(a)); return {}; }},
      {"source_path", [](const Json& a) -> base::Status { ZARN_RETURN_IF_ERROR(DecodeImageInput(a)); return {}; }},
      {"target_dir", [](const Json& a) -> base::Status { ZARN_RETURN_IF_ERROR(DecodeImageInput(a)); return {}; }},
      {"preset", [](const Json& a) -> base::Status { ZARN_RETURN_IF_ERROR(DecodeImageInput(a)); return {}; }},
      {"preset", [](const Json& a) -> base::Status { ZARN_RETURN_IF_ERROR(DecodeDirInput(a)); return {}; }},
      {"name", [](const Json& a) -> base::Status { ZARN_RETURN_IF_ERROR(DecodePresetInput(a)); return {}; }},
  };
  for (const Case& c : cases) {
    // Every required property is filled so that the only failure is the NUL under test; keys
    // outside a record's table are never looked up by the decoder.
    Json args = {{"source_dir", "/s"}, {"target_dir", "/t"}, {"source_path", "/s/a.png"}, {"name", "web"}};
    args[c.property] = nul;
    const base::Status got = c.decode(args);
    ASSERT_FALSE(got) << c.property;
    EXPECT_EQ(got.error().Message(), fmt::format("decoding \"arguments\": {}: contains a NUL character", c.property));
  }
}

TEST(RecordsTest, SchemasFollowTheFieldOrder) {
  const Json s = ImageInputSchema();
  std::vector<std::string> keys;
  // The order of properties must follow the field table, with the settings fields after the image
  // fields.
  for (const auto& [k, v] : s["properties"].items()) keys.push_back(k);
  const std::vector<std::string> want = {"source_path", "target_dir", "overwrite", "score", "preset", "format",
                                         "mode", "metadata", "quality", "effort", "target_score",
                                         "min_quality", "max_quality", "fit", "width", "height", "upscale"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(Dump(s["required"]), R"(["source_path","target_dir"])");
  // The optional quality is nullable with null first, while the plain width is not.
  EXPECT_EQ(Dump(s["properties"]["quality"]["type"]), R"(["null","integer"])");
  EXPECT_EQ(Dump(s["properties"]["width"]["type"]), R"("integer")");
  EXPECT_EQ(Dump(DirOutputSchema()["properties"]["totals"]["type"]), R"(["null","object"])");
  EXPECT_EQ(Dump(DirOutputSchema()["required"]), R"(["source_dir","target_dir","settings","files_found"])");
}

}  // namespace
}  // namespace mcpserver
