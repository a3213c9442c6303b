/*
 * Checks layOutAlertText against a table of details and the lead and box each must give. The rows
 * cover both sides of the limits of six lines and 400 characters, count UTF-8 characters rather
 * than bytes, and split at the first blank line only when what comes before it is short.
 */
#include "alert_text.h"

#include <string>

#include <gtest/gtest.h>

#include "testing.h"

namespace tavin {
namespace {

using tavin::testing::repeat;

TEST(AlertTextTest, LongTextsGoIntoTheBox) {
  const std::string lines = repeat("a line of output\n", 20);
  const std::string longLine = repeat("x", 401);
  struct Case {
    std::string detail;
    std::string lead;
    std::string box;
  };
  // The 400 two-byte characters are 800 bytes but count as 400, so that row stays unboxed; the row
  // with lines before its only blank line goes into the box whole, because its first paragraph is
  // already long.
  const Case cases[] = {
      {"", "", ""},
      {"Error: the image engine cannot start", "Error: the image engine cannot start", ""},
      {"one\ntwo\nthree\nfour\nfive\nsix", "one\ntwo\nthree\nfour\nfive\nsix", ""},
      {"one\ntwo\nthree\nfour\nfive\nsix\nseven", "", "one\ntwo\nthree\nfour\nfive\nsix\nseven"},
      {repeat("x", 400), repeat("x", 400), ""},
      {longLine, "", longLine},
      {repeat("\xC3\xA9", 400), repeat("\xC3\xA9", 400), ""},  // characters, not bytes
      {"The image engine stopped unexpectedly.\n\n" + lines, "The image engine stopped unexpectedly.", lines},
      {"Stopped.\n\nshort", "Stopped.\n\nshort", ""},
      {lines + "\n\nafter", "", lines + "\n\nafter"},
      {"lead\n\n" + lines + "\n\nmore", "lead", lines + "\n\nmore"},
  };
  // Each failure prints its detail, so the failing row can be told apart.
  for (const Case& c : cases) {
    const AlertText t = layOutAlertText(c.detail);
    EXPECT_EQ(t.lead, c.lead) << c.detail;
    EXPECT_EQ(t.box, c.box) << c.detail;
  }
}

}  // namespace
}  // namespace tavin
