#include <charconv>

#include <fmt/format.h>

#include "platform/platform.h"

namespace platform {
namespace {

constexpr int kNeedMajor = 8;
constexpr int kNeedMinor = 15;
// The first Debian release whose own libvips is new enough (trixie: 8.16).
constexpr int kFirstDebianWithVips = 13;

constexpr std::string_view kHomebrew =
    "  brew install vips pkg-config\n"
    "  (Homebrew's vips includes libheif+aom for AVIF, libjxl, libwebp, libspng and "
    "libimagequant.)";
constexpr std::string_view kApt =
    "  sudo apt install build-essential pkg-config libvips-dev libheif-plugin-aomenc\n"
    "  (libheif-plugin-aomenc provides the AV1 encoder AVIF output needs.)\n"
    "  If a format is still missing, build libvips from source (README.md).";
constexpr std::string_view kGeneral =
    "  Install libvips \u2265 8.15 with libheif (AV1 encoder), libjxl, libwebp, libspng and "
    "libimagequant.";

// A Debian release known to ship a libvips older than the program needs.
// Releases without a number (testing, unstable) are newer than any numbered one.
bool oldDebian(std::string_view version) {
  int major = 0;
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (ec != std::errc() || end == version.data()) return false;
  return major < kFirstDebianWithVips;
}

}  // namespace

std::string InstallHint(const Platform& p) {
  if (p.OS == "darwin") return std::string(kHomebrew);
  if (p.OS == "linux" && p.Distro == "ubuntu") {
    if (!p.Version.empty() && p.Version < "24.04") {
      return fmt::format(
          "  Ubuntu {} ships libvips older than {}.{}, which zarn needs.\n"
          "  Build libvips from source instead: see README.md, section \"Building libvips from "
          "source\".",
          p.Version, kNeedMajor, kNeedMinor);
    }
    return std::string(kApt);
  }
  if (p.OS == "linux" && p.Distro == "debian") {
    if (oldDebian(p.Version)) return std::string(kGeneral);
    return std::string(kApt);
  }
  return std::string(kGeneral);
}

}  // namespace platform
