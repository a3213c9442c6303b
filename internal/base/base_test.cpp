/*
 * Tests the base helpers: Error wrapping and kind lookup along a cause chain, cancellation through
 * a stop_token, and the ZARN_TRY and ZARN_RETURN_IF_ERROR macros with and without a context. It
 * also covers string quoting, number and byte-size formatting, and RandomHex.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <stop_token>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "base/version.h"

namespace base {
namespace {

TEST(Version, ComesFromTheProject) { EXPECT_EQ(base::kVersion, "1.1.0"); }

TEST(Error, WrapKeepsCauseAndKind) {
  Error verify("LOSSLESS VERIFICATION FAILED: alpha differs", ErrorKind::kVerify);
  verify.SetDetail("alpha differs");
  // Each Wrap adds one "context: " prefix. Is and Find follow the cause links, so the inner
  // kVerify is found from the plain outer error.
  Error outer = Error::Wrap("cannot write output", Error::Wrap("photo.png", verify));
  EXPECT_EQ(outer.Message(), "cannot write output: photo.png: LOSSLESS VERIFICATION FAILED: alpha differs");
  ASSERT_TRUE(outer.Is(ErrorKind::kVerify));
  // Find returns the inner error itself, so its Detail is reachable.
  EXPECT_EQ(outer.Find(ErrorKind::kVerify)->Detail(), "alpha differs");
  EXPECT_FALSE(outer.Is(ErrorKind::kCanceled));
}

TEST(Error, Cancellation) {
  std::stop_source src;
  // An unstopped token gives an empty Status that holds a value.
  EXPECT_TRUE(CheckCanceled(src.get_token()).has_value());
  src.request_stop();
  auto st = CheckCanceled(src.get_token());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
}

// A step that fails on negative input, and two callers that pass its
// outcome on with the macros, with and without a context.
Result<int> half(int v) {
  if (v < 0) return Failf("negative {}", v);
  return v / 2;
}

Result<int> quarter(int v) {
  ZARN_TRY(int h, half(v));
  // This context can never appear: a value that passed the first half is non-negative, so h/2
  // passes too.
  ZARN_TRY(auto q, half(h), "second half");
  return q;
}

Status checkAll(std::initializer_list<int> values) {
  for (int v : values) ZARN_RETURN_IF_ERROR(half(v));
  // Only the first value is used. For {50, 5}, 50 - 100 = -50 fails and is wrapped in the context;
  // for {300}, 200 passes.
  ZARN_RETURN_IF_ERROR(half(*values.begin() - 100), "first minus 100");
  return {};
}

TEST(Error, Macros) {
  EXPECT_EQ(quarter(9).value(), 2);
  // quarter(9) is 9/2 = 4, then 4/2 = 2. For -4 the first half fails, and since that step has no
  // context the message stays bare.
  EXPECT_EQ(quarter(-4).error().Message(), "negative -4");
  ASSERT_FALSE(checkAll({200, -3}).has_value());
  EXPECT_EQ(checkAll({200, -3}).error().Message(), "negative -3");
  EXPECT_EQ(checkAll({50, 5}).error().Message(), "first minus 100: negative -50");
  EXPECT_TRUE(checkAll({300}).has_value());

  // The kind of a wrapped cause stays findable.
  auto canceled = []() -> Status {
    // Wrapping keeps the canceled error as the cause, so its kind stays findable.
    ZARN_RETURN_IF_ERROR(Status(std::unexpected(Canceled())), "step");
    return {};
  }();
  EXPECT_EQ(canceled.error().Message(), "step: context canceled");
  EXPECT_TRUE(canceled.error().Is(ErrorKind::kCanceled));
}

TEST(GoFormat, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n\x01\x7f", R"("tab\tnl\n\x01\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(GoFormat, FormatG) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {80, "80"},         {0.5, "0.5"},       {1e-7, "1e-07"},       {0, "0"},
      {-2.25, "-2.25"},   {123456, "123456"}, {1e6, "1e+06"},        {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {9.5, "9.5"},       {1.000000001, "1.000000001"},
      {1234567.5, "1.2345675e+06"},
  };
  // The form depends on magnitude: 0.0001 stays fixed but 0.00001 becomes 1e-05, and 123456 stays
  // but 1e6 becomes 1e+06. Exponents have at least two digits, and every significant digit is kept
  // (1234567.5 gives 1.2345675e+06).
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.in), c.want) << c.in;
}

TEST(GoFormat, HumanBytes) {
  EXPECT_EQ(HumanBytes(0), "0 B");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  // From 1024 up the size gets one decimal in binary units: 1536/1024 = 1.5 KiB, and 5 << 40 is 5
  // TiB.
  EXPECT_EQ(HumanBytes(1024), "1.0 KiB");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  EXPECT_EQ(HumanBytes(1048576), "1.0 MiB");
  EXPECT_EQ(HumanBytes(int64_t{5} << 40), "5.0 TiB");
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(RandomHexTest, GivesTwoHexDigitsPerByteAndNeverRepeats) {
  auto a = RandomHex(16), b = RandomHex(16);
  ASSERT_TRUE(a && b);
  // Each byte gives two lowercase hex digits, so 16 bytes give 32 characters. Two calls differing
  // shows fresh randomness per call, and zero bytes give an empty string.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomHex(0).value(), "");
}

}  // namespace
}  // namespace base
