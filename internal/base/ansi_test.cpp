/*
 * Checks that Palette::For(true) returns the five escape sequences and Palette::For(false) leaves
 * every field empty.
 */
#include "base/ansi.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(AnsiTest, PaletteOnAndOff) {
  Palette on = Palette::For(true);
  EXPECT_EQ(on.red, "\x1b[31;1m");
  EXPECT_EQ(on.green, "\x1b[32m");
  EXPECT_EQ(on.yellow, "\x1b[33m");
  EXPECT_EQ(on.dim, "\x1b[2m");
  EXPECT_EQ(on.reset, "\x1b[0m");
  Palette off = Palette::For(false);
  // Joining all five fields catches any one that is not empty.
  EXPECT_EQ(std::string(off.red) + std::string(off.green) + std::string(off.yellow) +
                std::string(off.dim) + std::string(off.reset),
            "");
}

}  // namespace
}  // namespace base
