#include "cli/color.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(ColorTest, WrappersAndPalette) {
  EXPECT_EQ(Red(false, "Error: "), "Error: ");
  EXPECT_EQ(Red(true, "Error: "), "\x1b[31;1mError: \x1b[0m");
  EXPECT_EQ(Bold(false, "x"), "x");
  EXPECT_EQ(Bold(true, "x"), "\x1b[1mx\x1b[0m");
  Palette on = Palette::For(true);
  EXPECT_EQ(on.red, "\x1b[31;1m");
  EXPECT_EQ(on.green, "\x1b[32m");
  EXPECT_EQ(on.yellow, "\x1b[33m");
  EXPECT_EQ(on.dim, "\x1b[2m");
  EXPECT_EQ(on.reset, "\x1b[0m");
  Palette off = Palette::For(false);
  EXPECT_EQ(std::string(off.red) + std::string(off.green) + std::string(off.yellow) +
                std::string(off.dim) + std::string(off.reset),
            "");
  // no-color wins whatever standard output is.
  EXPECT_FALSE(UseColor(true));
}

}  // namespace
}  // namespace cli
