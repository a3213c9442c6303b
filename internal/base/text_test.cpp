/*
 * Table tests for the trimmers and ASCIILower, with UTF-8 bytes written out where the ASCII and
 * Unicode variants differ.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TextTest, TrimASCIISpace) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"a", "a"},
      {"  photos/ ", "photos/"},
      {"\t a b \n", "a b"},
      {"x\r\n", "x"},
      // Only ASCII space: U+00A0 stays.
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimASCIISpace(c.in), c.want) << c.in;
}

TEST(TextTest, ASCIILower) {
  EXPECT_EQ(ASCIILower("Text/Event-Stream; Q=1"), "text/event-stream; q=1");
  EXPECT_EQ(ASCIILower("\xc3\x84 \xc4\xb0"), "\xc3\x84 \xc4\xb0");  // only ASCII letters change
}

TEST(TextTest, TrimSpace) {
  struct Case {
    std::string_view in, want;
  };
  // Covers two- and three-byte spaces at both ends, a space inside the text, and a two-byte letter
  // before a three-byte space.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\xa0x\xc2\xa0", "x"},
      {"\u3000Web\u2028 ", "Web"},
      {" a\u00a0b ", "a\u00a0b"},
      // A multi-byte letter at the end stays whole.
      {" caf\u00e9\u2009", "caf\u00e9"},
  };
  // Views compare by content, so where the result sits in the input is not checked.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
