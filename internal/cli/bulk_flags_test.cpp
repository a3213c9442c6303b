/*
 * Checks the bulk flag record and its small helpers: the help listing's order and defaults, has()
 * for flags given at their default value, the asker's refusal text, the texts of each bulkError
 * outcome, and which inputs the whole-number validator accepts or rejects, up to the limits of
 * int64_t.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threads.h"

#include "cli/bulk_flags.h"
#include "cli/bulk_testing.h"

namespace cli::detail {
namespace {

TEST(BulkFlagsTest, ListingHasEveryFlagAndOnlyWorkersShowsADefault) {
  auto f = newBulkFlags();
  std::string text = f->fs.UsageText();
  EXPECT_TRUE(text.starts_with("Usage of bulk:\n")) << text;
  // Names must appear in this alphabetical order. Each search starts where the previous name was
  // found, and a name is followed either by a space (a typed flag) or by a newline (a bool).
  const char* order[] = {"dst",      "effort",       "existing",     "fit",     "format",
                         "height",   "max-memory",   "max-quality",  "metadata", "min-quality",
                         "mode",     "no-color",     "on-collision", "preset",  "quality",
                         "score",    "src",          "target-score", "upscale", "width",
                         "workers",  "yes"};
  size_t at = 0;
  for (const char* name : order) {
    size_t next = std::min(text.find(std::string("\n  -") + name + " ", at),
                           text.find(std::string("\n  -") + name + "\n", at));
    ASSERT_NE(next, std::string::npos) << name << "\n" << text;
    at = next;
  }
  EXPECT_NE(text.find(fmt::format("parallel workers (default {})", base::UsableProcessors())),
            std::string::npos);
  size_t defaults = 0;
  // Counts every "(default " in the listing, stepping one character past each match so the same
  // one is not counted twice.
  for (size_t p = text.find("(default "); p != std::string::npos; p = text.find("(default ", p + 1)) {
    ++defaults;
  }
  // "(default 10)" and "(default 98)" belong to help texts, not to defaults.
  EXPECT_EQ(defaults, 3u) << text;
  // Pins the exact layout of one entry: the type after the name, then a tab-indented help line.
  EXPECT_NE(text.find("  -width int\n    \ttarget width in pixels (0 = any, fit mode only)\n"),
            std::string::npos);
}

TEST(BulkFlagsTest, AFlagCountsAsGivenEvenAtItsDefault) {
  // -width=0 passes the default value explicitly, and it still has to count as given.
  auto f = parsed({"-width=0", "--yes"});
  EXPECT_TRUE(f->has("width"));
  EXPECT_TRUE(f->has("yes"));
  EXPECT_FALSE(f->has("height"));
  EXPECT_EQ(f->width, 0);
}

TEST(BulkFlagsTest, AskerRefusesWhenNobodyCanAnswer) {
  EXPECT_TRUE(asker{.interactive = true}.need("src").has_value());
  auto st = asker{.interactive = false}.need("src");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "missing --src (running non-interactively)");
}

TEST(BulkFlagsTest, OutcomesCarryTheirTexts) {
  EXPECT_EQ(bulkError::Aborted().Message(), "aborted");
  EXPECT_TRUE(bulkError::Aborted().IsAborted());
  EXPECT_EQ(bulkError::Exit(1).Message(), "exit 1");
  EXPECT_EQ(bulkError::Exit(1).ExitCode(), 1);
  bulkError plain(base::Error("x"));
  EXPECT_FALSE(plain.IsAborted());
  EXPECT_FALSE(plain.ExitCode().has_value());
}

// The range is 1 to 100 inclusive; a sign, surrounding spaces and a value too large for int64_t
// are all covered.
TEST(BulkFlagsTest, WholeNumberValidator) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"42", std::nullopt},
      {"  42  ", std::nullopt},
      {"+42", std::nullopt},
      {"0", "must be between 1 and 100"},
      {"101", "must be between 1 and 100"},
      {"-5", "must be between 1 and 100"},
      {"4.5", "enter a whole number"},
      {"abc", "enter a whole number"},
      {"", "enter a whole number"},
      {"4 2", "enter a whole number"},
      {"99999999999999999999", "enter a whole number"},
      {"0x10", "enter a whole number"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkWholeNumber(c.text, 1, 100), c.want) << c.text;
  // INT64_MIN parses, one above INT64_MAX does not, and a sign with no digits is rejected.
  EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimal("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseDecimal("-"), std::nullopt);
}

}  // namespace
}  // namespace cli::detail
