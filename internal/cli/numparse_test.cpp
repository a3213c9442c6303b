/*
 * Table tests for the number and boolean parsers. Each row gives an input, the wanted value and an
 * optional error kind; when the error is set only its kind is checked and the value is ignored.
 * Every failure message names the input that caused it.
 */
#include "cli/numparse.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace cli {
namespace {

struct IntCase {
  const char* in;
  int64_t want;
  std::optional<NumError> err;
};

TEST(ParseIntTest, Table) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Edge rows: "0755" is octal by its bare 0, "0x" and "09" fail on a non-octal character,
  // "0xFFFFFFFFFFFFFFFFF" has 17 hex digits, one more than 64 bits hold, and the two extreme int64
  // values sit right next to their first out-of-range neighbours.
  const IntCase cases[] = {
      {"0", 0, {}},
      {"42", 42, {}},
      {"+42", 42, {}},
      {"-42", -42, {}},
      {"0x1F", 31, {}},
      {"0X1f", 31, {}},
      {"-0x10", -16, {}},
      {"0o17", 15, {}},
      {"0755", 493, {}},
      {"0b101", 5, {}},
      {"0x_1_2", 0x12, {}},
      {"1_000", 1000, {}},
      {"9223372036854775807", kMax, {}},
      {"-9223372036854775808", kMin, {}},
      {"9223372036854775808", 0, NumError::kRange},
      {"-9223372036854775809", 0, NumError::kRange},
      {"99999999999999999999", 0, NumError::kRange},
      {"0xFFFFFFFFFFFFFFFFF", 0, NumError::kRange},
      {"", 0, NumError::kSyntax},
      {"+", 0, NumError::kSyntax},
      {"-", 0, NumError::kSyntax},
      {" 42", 0, NumError::kSyntax},
      {"42 ", 0, NumError::kSyntax},
      {"4.2", 0, NumError::kSyntax},
      {"abc", 0, NumError::kSyntax},
      {"09", 0, NumError::kSyntax},
      {"0x", 0, NumError::kSyntax},
      {"0b2", 0, NumError::kSyntax},
      {"_1", 0, NumError::kSyntax},
      {"1_", 0, NumError::kSyntax},
      {"1__0", 0, NumError::kSyntax},
      {"--1", 0, NumError::kSyntax},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in);
    if (c.err) {
      // ASSERT returns from the test on failure, so error() and *got are never read from the wrong
      // alternative.
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), *c.err) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

struct FloatCase {
  const char* in;
  double want;
  std::optional<NumError> err;
};

TEST(ParseFloatTest, Table) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // "1e-400" underflows to zero and is accepted, "0x1" and "0x1.8" lack the p exponent that hex
  // mantissas require, and "+nan" fails because a sign admits only the infinity words.
  const FloatCase cases[] = {
      {"0", 0, {}},
      {"80", 80, {}},
      {"-1.5", -1.5, {}},
      {"+.5", 0.5, {}},
      {"1.", 1, {}},
      {"1e3", 1000, {}},
      {"1E-2", 0.01, {}},
      {"1_000.5", 1000.5, {}},
      {"0x1p-2", 0.25, {}},
      {"0x1.8p1", 3, {}},
      {"inf", kInf, {}},
      {"-Infinity", -kInf, {}},
      {"+INF", kInf, {}},
      {"1e-400", 0, {}},
      {"1e400", 0, NumError::kRange},
      {"-1e400", 0, NumError::kRange},
      {"0x1p5000", 0, NumError::kRange},
      {"", 0, NumError::kSyntax},
      {".", 0, NumError::kSyntax},
      {"e5", 0, NumError::kSyntax},
      {"1e", 0, NumError::kSyntax},
      {"1e+", 0, NumError::kSyntax},
      {"0x1", 0, NumError::kSyntax},
      {"0x1.8", 0, NumError::kSyntax},
      {"1.2.3", 0, NumError::kSyntax},
      {"1_e5", 0, NumError::kSyntax},
      {"_1", 0, NumError::kSyntax},
      {"infin", 0, NumError::kSyntax},
      {"+nan", 0, NumError::kSyntax},
      {"nan(1)", 0, NumError::kSyntax},
      {"1.5x", 0, NumError::kSyntax},
      {" 1", 0, NumError::kSyntax},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), *c.err) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // NaN is checked apart from the table because it never compares equal to itself, so EXPECT_EQ
  // could not match it.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseBoolTest, AcceptsTheUsualWordsOnly) {
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(ParseBool(s), false) << s;
  }
  // Mixed case such as "tRUE" and other common words such as "yes" or "on" are rejected.
  for (const char* s : {"", "yes", "tRUE", "2", "on"}) EXPECT_FALSE(ParseBool(s).has_value()) << s;
}

TEST(NumErrorTextTest, Words) {
  EXPECT_EQ(NumErrorText(NumError::kSyntax), "parse error");
  EXPECT_EQ(NumErrorText(NumError::kRange), "value out of range");
}

}  // namespace
}  // namespace cli
