#include "app_name.h"

#include <gtest/gtest.h>

#include "testing.h"

namespace tavin {
namespace {

using tavin::testing::TempDir;

TEST(AppNameTest, DisplayNameElseBuiltIn) {
  EXPECT_EQ(appNameFrom(std::nullopt), "Halden Image Vonta");
  EXPECT_EQ(appNameFrom(std::string("Vonta")), "Vonta");
  EXPECT_EQ(appNameFrom(std::string()), "");
}

TEST(AppNameTest, FirstDesktopEntryDecides) {
  TempDir user, system;
  const std::string id = std::string(kAppId) + ".desktop";
  EXPECT_EQ(desktopEntryName({user.root(), system.root()}, id), std::nullopt);

  system.write("applications/" + id, "[Desktop Entry]\nType=Application\nName=System Name\n");
  EXPECT_EQ(desktopEntryName({user.root(), system.root()}, id), "System Name");

  user.write("applications/" + id, "[Desktop Entry]\nType=Application\nName=\n");
  EXPECT_EQ(desktopEntryName({user.root(), system.root()}, id), "");

  // An entry without a name is still the entry the desktop uses.
  user.write("applications/" + id, "[Desktop Entry]\nType=Application\nExec=tavin\n");
  EXPECT_EQ(desktopEntryName({user.root(), system.root()}, id), std::nullopt);
  EXPECT_EQ(desktopEntryName({user.root(), system.root()}, "other.desktop"), std::nullopt);
}

}  // namespace
}  // namespace tavin
