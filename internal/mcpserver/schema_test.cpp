/*
 * Checks the exact JSON the schema builders produce, the validator's message for each kind of
 * mismatch, and that records encoded by ToJson pass their own result schemas.
 */
#include <gtest/gtest.h>

#include "mcpserver/records.h"
#include "mcpserver/schema.h"

namespace mcpserver::schema {
namespace {

TEST(SchemaTest, RecordKeepsFieldOrderRequiredAndClosesTheObject) {
  // The optional a has no description, so no description key is written and it is left out of
  // required.
  Json s = Record({{"b", Type("string"), true, "the b"}, {"a", Type("integer", true), false, ""}});
  EXPECT_EQ(Dump(s),
            R"({"type":"object","properties":{"b":{"type":"string","description":"the b"},)"
            R"("a":{"type":["null","integer"]}},"required":["b"],"additionalProperties":false})");
  EXPECT_EQ(Dump(List(Type("string"))), R"({"type":["null","array"],"items":{"type":"string"}})");
  EXPECT_EQ(Dump(StringMap()), R"({"type":"object","additionalProperties":{"type":"string"}})");
}

TEST(SchemaTest, ValidationMessages) {
  const Json schema = Record({
      {"name", Type("string"), true, ""},
      {"quality", Type("integer", true), false, ""},
      {"score", Type("number"), false, ""},
      {"tags", List(Type("string")), false, ""},
      {"map", StringMap(), false, ""},
  });
  // 80.0 passes the integer schema because typeOf counts whole floats as integer, while 1.5 fails
  // and the message names both allowed types; an empty want means the value must pass.
  struct Case {
    const char* value;
    const char* want;  // empty: valid
  } cases[] = {
      {R"({"name":"x"})", ""},
      {R"({"name":"x","quality":null,"score":80,"tags":null})", ""},
      {R"({"name":"x","quality":80.0,"score":0.5,"tags":["a"],"map":{"k":"v"}})", ""},
      {R"({})", R"(validating root: required: missing properties: ["name"])"},
      {R"({"name":"x","colour":1,"zz":2})",
       R"(validating root: additionalProperties: unexpected additional properties ["colour", "zz"])"},
      {R"({"name":3})", R"(validating /name: type: 3 has type "integer", want "string")"},
      {R"({"name":"x","quality":1.5})",
       R"(validating /quality: type: 1.5 has type "number", want one of "null, integer")"},
      {R"({"name":"x","score":"high"})",
       R"(validating /score: type: "high" has type "string", want "number")"},
      {R"({"name":"x","tags":["a",2]})", R"(validating /tags/1: type: 2 has type "integer", want "string")"},
      {R"({"name":"x","map":{"k":true}})",
       R"(validating /map/k: type: true has type "boolean", want "string")"},
      {R"([1])", R"(validating root: type: [1] has type "array", want "object")"},
  };
  for (const Case& c : cases) {
    auto got = Validate(schema, Json::parse(c.value));
    EXPECT_EQ(got.value_or(""), c.want) << c.value;
  }
}

TEST(SchemaTest, ToolSchemasAcceptTheirOwnRecords) {
  FileOut f;
  f.Source = "/a.png";
  f.Score = 91.5;
  DirOutput d;
  d.Files = std::vector<FileOut>{f};
  d.Totals = Totals{};
  // Encoder and schema must agree: unset required lists written as null need the nullable list
  // schemas, and the nested FileOut and Totals objects must fit their own schemas.
  EXPECT_EQ(Validate(DirOutputSchema(), ToJson(d)).value_or(""), "");
  EXPECT_EQ(Validate(DirOutputSchema(), ToJson(DirOutput{})).value_or(""), "");
  EXPECT_EQ(Validate(PresetsOutputSchema(), ToJson(PresetsOutput{})).value_or(""), "");
  EXPECT_EQ(Validate(EncodersOutputSchema(), ToJson(EncodersOutput{})).value_or(""), "");
  // The empty input schema refuses any property at all.
  EXPECT_EQ(Validate(EmptyInputSchema(), Json::parse(R"({"x":1})")).value_or(""),
            R"(validating root: additionalProperties: unexpected additional properties ["x"])");
}

}  // namespace
}  // namespace mcpserver::schema
