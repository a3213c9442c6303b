/*
 * Tests DetectLinux against os-release files written to a temporary directory: quoting styles,
 * comments, blank lines, stray whitespace and CR, mixed-case IDs, derivatives mapped to their
 * parent, other distributions and an empty file, plus a missing path. The last test compares
 * Detect on the running host with DetectLinux on /etc/os-release, so it checks that the two agree
 * rather than fixed values.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/temp_dir_testing.h"
#include "platform/platform.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class DetectLinuxTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& text) { return dir_.Write("os-release", text); }

  base::testing::TempDir dir_;
};

TEST_F(DetectLinuxTest, ReadsIdAndRelease) {
  struct Case {
    std::string file;
    std::string distro, version;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nID=debian\n",
       "debian", "12"},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nID=ubuntu\nID_LIKE=debian\n", "ubuntu", "24.04"},
      {"ID='ubuntu'\nVERSION_ID='22.04'\n", "ubuntu", "22.04"},
      {"# comment\n\n  ID=Debian  \r\nVERSION_ID=13\n", "debian", "13"},
      // testing and unstable have no release number
      {"PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n", "debian", ""},
      // derivatives count as their parent; their own numbers are not the parent's
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"22\"\n", "ubuntu", ""},
      {"ID=pop\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"22.04\"\n", "ubuntu", ""},
      {"ID=raspbian\nID_LIKE=debian\nVERSION_ID=\"12\"\n", "debian", ""},
      {"ID=fedora\nVERSION_ID=40\n", "fedora", ""},
      {"ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n", "opensuse-tumbleweed", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Platform p = DetectLinux(write(c.file));
    // OS is linux in every case, even for the empty file.
    EXPECT_EQ(p.OS, "linux") << c.file;
    EXPECT_EQ(p.Distro, c.distro) << c.file;
    EXPECT_EQ(p.Version, c.version) << c.file;
  }
}

TEST_F(DetectLinuxTest, MissingFileLeavesDistroEmpty) {
  // The test never writes this file, so the stream fails to open and the early return keeps Distro
  // and Version empty.
  Platform p = DetectLinux(dir_.Path("absent"));
  EXPECT_EQ(p.OS, "linux");
  EXPECT_EQ(p.Distro, "");
  EXPECT_EQ(p.Version, "");
}

TEST(DetectTest, RunningHost) {
  Platform p = Detect();
#if defined(__APPLE__)
  EXPECT_EQ(p.OS, "darwin");
  EXPECT_EQ(p.Distro, "");
  EXPECT_EQ(p.Version, "");
#elif defined(__linux__)
  EXPECT_EQ(p.OS, "linux");
  // Guarded because Detect falls back to /usr/lib/os-release when this file is absent, and the
  // expected value would then come from that other file.
  if (fs::exists("/etc/os-release")) {
    Platform want = DetectLinux("/etc/os-release");
    EXPECT_EQ(p.Distro, want.Distro);
    EXPECT_EQ(p.Version, want.Version);
  }
#endif
}

}  // namespace
}  // namespace platform
