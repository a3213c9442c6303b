/*
 * Table test of DecodeRune over the lowest and highest values of each length and each kind of
 * malformed input, plus a view that cuts a sequence short.
 */
#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string s;
    size_t at;
    size_t n;        // 0: not a valid sequence
    char32_t rune;   // when n > 0
  };
  // The valid rows hit the edges of each length: 0x80 and 0x7FF for two bytes, 0x800 for three,
  // 0x10000 and 0x10FFFF for four.
  const Case cases[] = {
      {"A", 0, 1, U'A'},
      {std::string("\0", 1), 0, 1, 0},
      {"\x7f", 0, 1, 0x7F},
      {"\xc2\x80", 0, 2, 0x80},
      {"caf\xc3\xa9", 3, 2, 0xE9},
      {"\xdf\xbf", 0, 2, 0x7FF},
      {"\xe0\xa0\x80", 0, 3, 0x800},
      {"\xe6\x97\xa5", 0, 3, 0x65E5},
      {"\xef\xbb\xbf", 0, 3, 0xFEFF},
      {"\xf0\x90\x80\x80", 0, 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 0, 4, 0x10FFFF},
      // Invalid: stray continuation, bytes that start nothing, truncation.
      {"\x80", 0, 0, 0},
      {"\xbf", 0, 0, 0},
      {"\xff", 0, 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0, 0},
      {"\xc3", 0, 0, 0},
      {"\xe6\x97", 0, 0, 0},
      {"\xc3" "A", 0, 0, 0},
      {"\xe6\x97" "A", 0, 0, 0},
      // Overlong forms, surrogates and code points past U+10FFFF.
      {"\xc0\x80", 0, 0, 0},
      {"\xc1\xbf", 0, 0, 0},
      {"\xe0\x9f\xbf", 0, 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0, 0},
      {"\xed\xa0\x80", 0, 0, 0},
      {"\xed\xbf\xbf", 0, 0, 0},
      {"\xf4\x90\x80\x80", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Seeded with '?', so a failing decode that writes anyway shows up.
    char32_t r = U'?';
    EXPECT_EQ(DecodeRune(c.s, c.at, &r), c.n) << testing::PrintToString(c.s);
    // A failed decode leaves the output alone.
    EXPECT_EQ(r, c.n > 0 ? c.rune : U'?') << testing::PrintToString(c.s);
  }
}

TEST(Utf8Test, DecodeRuneStopsAtTheEndOfTheView) {
  std::string s = "x\xc3\xa9";
  char32_t r = 0;
  // The view ends after 0xC3, so the two-byte sequence at index 1 is truncated even though the
  // string holds its second byte.
  EXPECT_EQ(DecodeRune(std::string_view(s).substr(0, 2), 1, &r), 0u);
  EXPECT_EQ(DecodeRune(s, 1, &r), 2u);
  EXPECT_EQ(r, 0xE9u);
}

}  // namespace
}  // namespace base
