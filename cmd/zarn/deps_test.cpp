// End-to-end tests of "zarn deps" on this machine's libvips build.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_testing.h"

namespace {

using entry::testing::Child;
using entry::testing::ExecZarn;
using entry::testing::Exit;
using entry::testing::Io;
using entry::testing::RunZarn;

// The report when every encoder works and every lossless mode is exact.
std::string allWorkingReport() {
  // The version string is a build-defined macro, so the expected first line follows the libvips
  // the test was built against.
  std::string version = ZARN_VIPS_VERSION;
  std::string report = "libvips " + version +
                       " \xe2\x9c\x93\n"
                       "  JPEG  \xe2\x9c\x93\n"
                       "  PNG   \xe2\x9c\x93\n"
                       "  WEBP  \xe2\x9c\x93\n"
                       "  AVIF  \xe2\x9c\x93\n"
                       "  JXL   \xe2\x9c\x93\n";
  // Only 8.15.x builds get the lossless WebP note; e.g. version "8.16.1" yields just the six tick
  // lines.
  if (version.starts_with("8.15.")) {
    report +=
        "  note: lossless WebP: images with fully transparent pixels fail verification on "
        "libvips < 8.16 (their hidden colour is not kept); opaque images are fine\n";
  }
  return report;
}

TEST(ZarnDepsTest, ReportsEveryFormatWorking) {
  Exit r = RunZarn({"deps"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, allWorkingReport());
  // This also pins the build: with any libvips other than 8.16.1 this check fails even when the
  // report matches.
  EXPECT_EQ(r.out.rfind("libvips 8.16.1 \xe2\x9c\x93\n", 0), 0u) << "this machine's build";
}

// The deps handler drops its rest, so even -h and unknown flags give the plain report and exit 0.
TEST(ZarnDepsTest, FurtherArgumentsAreIgnored) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"deps", "--no-color"}, {"deps", "-h"}, {"deps", "x", "--y=1"}}) {
    Exit r = RunZarn(args);
    EXPECT_EQ(r.code, 0) << args[1];
    EXPECT_EQ(r.err, "") << args[1];
    EXPECT_EQ(r.out, allWorkingReport()) << args[1];
  }
}

// The report is a fixed text: a terminal gets the same bytes, without colour.
TEST(ZarnDepsTest, SameTextOnATerminal) {
  // Runs on a terminal so any colour or terminal-only output would appear on the screen.
  Child child([]() -> int { ExecZarn({"deps"}); }, Io::kTerminal);
  ASSERT_TRUE(child.Started());
  Exit e = child.Wait();
  EXPECT_EQ(e.code, 0);
  const std::string& screen = e.out;
  std::string text;
  for (size_t i = 0; i < screen.size(); ++i) {
    // The terminal's output translation turns each LF into CR LF; dropping a CR before LF restores
    // the bytes written.
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    text += screen[i];
  }
  // No escape byte means no colour codes.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text, allWorkingReport());
}

}  // namespace
