// The host the program runs on, and the install hint that fits it.
#ifndef ZARN_PLATFORM_PLATFORM_H_
#define ZARN_PLATFORM_PLATFORM_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

struct Platform {
  std::string OS;       // lower case: "darwin", "linux"
  std::string Distro;   // Linux distribution, lower case ("ubuntu", "debian"); else empty
  std::string Version;  // the distribution's release ("24.04"); else empty
};

// The running host. On Linux the distribution comes from /etc/os-release
// (or /usr/lib/os-release when that is missing).
Platform Detect();

// A Linux host described by the os-release file at path: ID names the
// distribution and VERSION_ID its release. A derivative (ID_LIKE listing
// "ubuntu" or "debian") counts as its parent with an unknown release, since
// its own release numbers are not the parent's. An unreadable file leaves
// Distro and Version empty.
Platform DetectLinux(const std::filesystem::path& osRelease);

// How to install a libvips that the program can use on this host; lines
// begin with two spaces, no line feed after the last.
std::string InstallHint(const Platform& p);

}  // namespace platform

#endif  // ZARN_PLATFORM_PLATFORM_H_
