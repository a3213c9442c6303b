/*
 * Checks InstallHint against expected texts written out here rather than shared with the code, so
 * rewording a hint means changing both. One table walks each OS and distribution branch and the
 * release boundaries: Ubuntu below 24.04 and Debian below 13 get other hints, and an empty release
 * gets the apt hint. A second test checks the format the header promises.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace platform {
namespace {

const std::string kHomebrew =
    "  brew install vips pkg-config\n"
    "  (Homebrew's vips includes libheif+aom for AVIF, libjxl, libwebp, libspng and "
    "libimagequant.)";
const std::string kApt =
    "  sudo apt install build-essential pkg-config libvips-dev libheif-plugin-aomenc\n"
    "  (libheif-plugin-aomenc provides the AV1 encoder AVIF output needs.)\n"
    "  If a format is still missing, build libvips from source (README.md).";
const std::string kGeneral =
    "  Install libvips \xe2\x89\xa5 8.15 with libheif (AV1 encoder), libjxl, libwebp, libspng "
    "and libimagequant.";

// Writes the version numbers out literally, so the test also pins the numbers the code formats
// into the old-Ubuntu hint.
std::string oldUbuntu(const std::string& version) {
  return "  Ubuntu " + version +
         " ships libvips older than 8.15, which zarn needs.\n"
         "  Build libvips from source instead: see README.md, section \"Building libvips from "
         "source\".";
}

TEST(InstallHintTest, ByPlatform) {
  struct Case {
    Platform p;
    std::string want;
  };
  const Case cases[] = {
      {{"darwin", "", ""}, kHomebrew},
      {{"darwin", "ubuntu", "22.04"}, kHomebrew},  // the OS decides first
      {{"linux", "ubuntu", "22.04"}, oldUbuntu("22.04")},
      {{"linux", "ubuntu", "20.04"}, oldUbuntu("20.04")},
      {{"linux", "ubuntu", "23.10"}, oldUbuntu("23.10")},
      {{"linux", "ubuntu", "24.04"}, kApt},
      {{"linux", "ubuntu", "24.10"}, kApt},
      {{"linux", "ubuntu", ""}, kApt},
      // Debian before 13 packages a libvips older than 8.15.
      {{"linux", "debian", "11"}, kGeneral},
      {{"linux", "debian", "12"}, kGeneral},
      {{"linux", "debian", "13"}, kApt},
      {{"linux", "debian", "14"}, kApt},
      {{"linux", "debian", ""}, kApt},  // testing and unstable carry no release
      {{"linux", "fedora", "40"}, kGeneral},
      {{"linux", "", ""}, kGeneral},
      {{"freebsd", "", ""}, kGeneral},
      {{"", "", ""}, kGeneral},
  };
  for (const auto& c : cases) {
    // Every case goes through this one assertion, so the streamed host triple is what tells the
    // failing case apart.
    EXPECT_EQ(InstallHint(c.p), c.want) << c.p.OS << "/" << c.p.Distro << "/" << c.p.Version;
  }
}

TEST(InstallHintTest, NoFinalLineFeed) {
  // Darwin returns a constant while linux with Ubuntu 22.04 returns the formatted old-Ubuntu text,
  // so both kinds of hint are checked.
  for (const char* os : {"darwin", "linux"}) {
    std::string h = InstallHint({os, "ubuntu", "22.04"});
    ASSERT_FALSE(h.empty());
    EXPECT_NE(h.back(), '\n');
    // rfind from position 0 can only match at the start, so this asserts a leading two-space
    // indent.
    EXPECT_EQ(h.rfind("  ", 0), 0u);
  }
}

}  // namespace
}  // namespace platform
