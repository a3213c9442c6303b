#include "cli/color.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(ColorTest, Wrappers) {
  EXPECT_EQ(Red(false, "Error: "), "Error: ");
  EXPECT_EQ(Red(true, "Error: "), "\x1b[31;1mError: \x1b[0m");
  EXPECT_EQ(Bold(false, "x"), "x");
  EXPECT_EQ(Bold(true, "x"), "\x1b[1mx\x1b[0m");
  // no-color wins whatever standard output is.
  EXPECT_FALSE(UseColor(true));
}

}  // namespace
}  // namespace cli
