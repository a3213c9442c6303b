/*
 * Table tests for percent- and form-decoding and for query lookup.
 */
#include "httpd/escape.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

TEST(UnescapeTest, Cases) {
  struct Case {
    std::string_view in;
    bool form;
    std::optional<std::string> want;
  } cases[] = {
      {"a%2Fb", false, "a/b"},       {"a+b", false, "a+b"},   {"a+b", true, "a b"},
      {"%e2%82%ac", false, "\xe2\x82\xac"}, {"%zz", false, std::nullopt},
      {"abc%2", false, std::nullopt}, {"%", true, std::nullopt}, {"", false, ""},
  };
  // The input is streamed so a failing row is named.
  for (const auto& c : cases) EXPECT_EQ(Unescape(c.in, c.form), c.want) << c.in;
}

TEST(QueryGetTest, FirstDecodedValue) {
  EXPECT_EQ(QueryGet("name=my+photo%21.png&x=1", "name"), "my photo!.png");
  // A repeated key yields only its first value.
  EXPECT_EQ(QueryGet("a=1&a=2", "a"), "1");
  // A pair without "=" counts as present with an empty value.
  EXPECT_EQ(QueryGet("flag&b=", "flag"), "");
  EXPECT_EQ(QueryGet("b=", "b"), "");
  EXPECT_EQ(QueryGet("a=1", "b"), std::nullopt);
  EXPECT_EQ(QueryGet("", "b"), std::nullopt);
}

}  // namespace
}  // namespace httpd
