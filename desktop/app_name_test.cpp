/*
 * Checks how the app's name is chosen: the built-in name only when no display name is given, and
 * the first desktop entry found in the data folders deciding even when its Name is empty or
 * absent. Also checks that the shipped desktop entry names the app with the built-in name and
 * starts this build's binary.
 */
#include "app_name.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing.h"

namespace tavin {
namespace {

using tavin::testing::TempDir;

TEST(AppNameTest, DisplayNameElseBuiltIn) {
  EXPECT_EQ(appNameFrom(std::nullopt), "Halden Image Vonta");
  EXPECT_EQ(appNameFrom(std::string("Vonta")), "Vonta");
  // An empty display name is kept rather than replaced by the built-in one.
  EXPECT_EQ(appNameFrom(std::string()), "");
}

TEST(AppNameTest, FirstDesktopEntryDecides) {
  TempDir user, system;
  const std::string id = std::string(kAppId) + ".desktop";
  // Neither folder holds the entry yet, so there is no name.
  EXPECT_EQ(desktopEntryName({user.Root(), system.Root()}, id), std::nullopt);

  system.Write("applications/" + id, "[Desktop Entry]\nType=Application\nName=System Name\n");
  EXPECT_EQ(desktopEntryName({user.Root(), system.Root()}, id), "System Name");

  // The user folder comes first, so its empty Name wins over the system's.
  user.Write("applications/" + id, "[Desktop Entry]\nType=Application\nName=\n");
  EXPECT_EQ(desktopEntryName({user.Root(), system.Root()}, id), "");

  // An entry without a name is still the entry the desktop uses.
  user.Write("applications/" + id, "[Desktop Entry]\nType=Application\nExec=tavin\n");
  EXPECT_EQ(desktopEntryName({user.Root(), system.Root()}, id), std::nullopt);
  // An id with no entry in any folder gives no name.
  EXPECT_EQ(desktopEntryName({user.Root(), system.Root()}, "other.desktop"), std::nullopt);
}

// The entry `make desktop-entry` installs names the app as it names itself
// and starts this build's tavin.
TEST(AppNameTest, ShippedDesktopEntry) {
  TempDir data;
  const std::string id = std::string(kAppId) + ".desktop";
  std::filesystem::create_directories(data.Path("applications"));
  std::filesystem::copy_file(TAVIN_DESKTOP_ENTRY, data.Path("applications/" + id));
  EXPECT_EQ(desktopEntryName({data.Root()}, id), kDefaultAppName);
  const std::string entry = data.Read("applications/" + id);
  // The quoted path must match this build's binary, with %F passing the opened files as paths.
  const std::string exec = std::string("\nExec=\"") + TAVIN_BINARY + "\" %F\n";
  EXPECT_NE(entry.find(exec), std::string::npos) << entry;
}

}  // namespace
}  // namespace tavin
