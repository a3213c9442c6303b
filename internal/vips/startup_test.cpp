/*
 * Tests start-up and the error conventions: repeated Init, the reported version, how lastError
 * formats and clears libvips' error text, wrap of a null image, handle counting through
 * LiveImages, and toInt's range check. VIPS_WARNING handling is checked in child processes, each
 * starting libvips fresh and reporting by exit code whether it saw the expected value.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "vips/binding.h"
#include "vips/detail.h"
#include "vips/testimages.h"

namespace vips {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::StartVips(); }
};

TEST_F(StartupTest, SecondInitReturnsFirstOutcomeAndChangesNothing) {
  ASSERT_TRUE(Init(4).has_value());
  // A second call with a different concurrency succeeds but keeps the first setting, and the
  // operation cache stays at size 0.
  EXPECT_TRUE(Init(1).has_value());
  EXPECT_EQ(vips_concurrency_get(), 4);
  EXPECT_EQ(vips_cache_get_max(), 0);
}

TEST_F(StartupTest, VersionIsTheRunningLibrary) {
  VersionInfo v = Version();
  EXPECT_EQ(v.Major, vips_version(0));
  EXPECT_EQ(v.Minor, vips_version(1));
  EXPECT_EQ(v.Micro, vips_version(2));
  // Requires libvips 8.15 or later.
  EXPECT_TRUE(v.Major > 8 || (v.Major == 8 && v.Minor >= 15));
}

TEST_F(StartupTest, WebPSaverWithExactIsDetected) {
  // Our libvips build carries the WebP saver's "exact" option.
  EXPECT_TRUE(detail::webpExact());
}

TEST_F(StartupTest, LastErrorTrimsAndClears) {
  vips_error("dom", "%s", "  first line\nsecond line \n");
  // Domain and text are joined as "dom: ", leading spaces inside the text are kept and trailing
  // whitespace and newline are trimmed; the second call finds the buffer empty and gives the
  // fallback.
  EXPECT_EQ(detail::lastError("decode").Message(), "decode: dom:   first line\nsecond line");
  EXPECT_EQ(detail::lastError("decode").Message(), "decode failed (no reason from libvips)");
}

TEST_F(StartupTest, WrapOfNothingIsTheOperationsError) {
  // A null image gives the fallback message naming the operation.
  auto r = detail::wrap(nullptr, "render");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "render failed (no reason from libvips)");
}

TEST_F(StartupTest, CloseIsIdempotentAndCountsHandles) {
  const std::int64_t before = LiveImages();
  // A default Image holds nothing, so closing it, even twice, changes no count.
  Image absent;
  EXPECT_FALSE(absent);
  absent.Close();
  absent.Close();
  EXPECT_EQ(LiveImages(), before);

  Image img = test::RGB(8, 8);
  EXPECT_TRUE(img);
  EXPECT_EQ(LiveImages(), before + 1);
  // A move transfers the reference without adding one; the moved-from image tests false.
  Image moved = std::move(img);
  EXPECT_FALSE(img);
  EXPECT_TRUE(moved);
  EXPECT_EQ(LiveImages(), before + 1);
  img.Close();  // moved-from: nothing left to release
  EXPECT_EQ(LiveImages(), before + 1);
  moved.Close();
  EXPECT_FALSE(moved);
  EXPECT_EQ(LiveImages(), before);
  moved.Close();
  EXPECT_EQ(LiveImages(), before);
  {
    // Released by its destructor when the block ends.
    Image forgotten = test::RGB(4, 4);
    EXPECT_EQ(LiveImages(), before + 1);
  }
  EXPECT_EQ(LiveImages(), before);

  Image target = test::RGB(4, 4);
  target = test::RGB(5, 5);  // the first reference is released by the assignment
  EXPECT_EQ(LiveImages(), before + 1);
  EXPECT_EQ(target.Width(), 5);
}

TEST_F(StartupTest, OutOfRangeIntegersAreRefused) {
  auto r = detail::toInt("crop", "left", std::int64_t{1} << 32);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "crop: left 4294967296 is out of range");
  EXPECT_EQ(detail::toInt("crop", "left", -5).value(), -5);
}

// The start-up's handling of VIPS_WARNING is seen only in a fresh process,
// so each case runs in a child that starts libvips and reports by its exit
// code.
struct WarningCase {
  const char* name;
  std::optional<std::string> vipsWarning;  // before start; nullopt = unset
  std::optional<std::string> zarnWarnings;
  // nullopt means VIPS_WARNING must be unset after start.
  std::optional<std::string> want;  // after start
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class WarningEnvTest : public ::testing::TestWithParam<WarningCase> {};

void setOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

[[noreturn]] void startAndCheck(const WarningCase& c) {
  setOrUnset("VIPS_WARNING", c.vipsWarning);
  setOrUnset("ZARN_VIPS_WARNINGS", c.zarnWarnings);
  // Exit code 2 marks a failed Init and 1 a wrong value; _Exit skips destructors and atexit
  // handlers in the child.
  if (!Init(2).has_value()) std::_Exit(2);
  const char* got = std::getenv("VIPS_WARNING");
  // With want empty the variable must be absent; otherwise it must equal want exactly, so an empty
  // string must stay empty rather than be replaced.
  const bool ok = c.want ? (got != nullptr && *c.want == got) : got == nullptr;
  std::_Exit(ok ? 0 : 1);
}

TEST_P(WarningEnvTest, SetsVipsWarningOnlyWhenNobodyChose) {
  // The threadsafe style re-runs the test binary for the child, so Init runs there for the first
  // time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WarningCase& c = GetParam();
  EXPECT_EXIT(startAndCheck(c), ::testing::ExitedWithCode(0), "");
}

// A set VIPS_WARNING stays, a non-empty ZARN_VIPS_WARNINGS leaves it unset, and otherwise it
// becomes "0".
INSTANTIATE_TEST_SUITE_P(
    Cases, WarningEnvTest,
    ::testing::Values(WarningCase{"EmptyStaysEmpty", "", std::nullopt, ""},
                      WarningCase{"KeptByZarnVariable", std::nullopt, "1", std::nullopt},
                      WarningCase{"BothUnset", std::nullopt, std::nullopt, "0"},
                      WarningCase{"EmptyZarnVariableSilences", std::nullopt, "", "0"},
                      WarningCase{"UserValueStays", "1", std::nullopt, "1"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vips
