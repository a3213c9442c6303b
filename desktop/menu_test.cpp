/*
 * Checks the menu table against the app name and the exact title, accelerator and enabled state of
 * every item. It also covers accelerator's special case and its empty case.
 */
#include "menu.h"

#include <gtest/gtest.h>

namespace tavin {
namespace {

TEST(MenuTest, TitlesFollowTheAppName) {
  const std::vector<Menu> menus = mainMenu("Halden Image Vonta");
  ASSERT_EQ(menus.size(), 5u);
  std::vector<std::string> titles;
  // Collects the top-level titles in order so they can be compared as one list.
  for (const Menu& m : menus) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Halden Image Vonta", "File", "Edit", "View", "Window"}));
  const std::vector<MenuItem>& app = menus[0].items;
  EXPECT_EQ(app.front().title, "About Halden Image Vonta");
  // Index 2 skips the About item and the separator after it.
  EXPECT_EQ(app[2].title, "Hide Halden Image Vonta");
  EXPECT_EQ(app.back().title, "Quit Halden Image Vonta");
}

// Every item of every menu, with its Linux key and whether it works here.
TEST(MenuTest, EveryItemKeepsItsKey) {
  struct Row {
    std::string title, accel;
    bool enabled;
  };
  // Separators appear as enabled rows with an empty title and accelerator, so the flat list has 21
  // rows in menu order.
  const std::vector<Row> want = {
      {"About X", "", true},
      {"", "", true},
      {"Hide X", "<Primary>h", true},
      {"Hide Others", "<Primary><Alt>h", false},
      {"Show All", "", false},
      {"", "", true},
      {"Quit X", "<Primary>q", true},
      {"Open\u2026", "<Primary>o", true},
      {"", "", true},
      {"Close Window", "<Primary>w", true},
      {"Undo", "<Primary>z", true},
      {"Redo", "<Primary><Shift>z", true},
      {"", "", true},
      {"Cut", "<Primary>x", true},
      {"Copy", "<Primary>c", true},
      {"Paste", "<Primary>v", true},
      {"Select All", "<Primary>a", true},
      {"Reload", "<Primary>r", true},
      {"Enter Full Screen", "F11", true},
      {"Minimize", "<Primary>m", true},
      {"Zoom", "", true},
  };
  std::vector<Row> got;
  for (const Menu& m : mainMenu("X")) {
    for (const MenuItem& i : m.items) got.push_back({i.title, accelerator(i.key, i.modifiers), i.enabled});
  }
  // A mismatch in count stops the test here, before the loop indexes past the end of got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].title, want[i].title) << i;
    // Failures are labelled with the expected title, so the item is easy to find.
    EXPECT_EQ(got[i].accel, want[i].accel) << want[i].title;
    EXPECT_EQ(got[i].enabled, want[i].enabled) << want[i].title;
  }
}

TEST(MenuTest, Accelerators) {
  EXPECT_EQ(accelerator(0, kCommand), "");
  EXPECT_EQ(accelerator('f', kCommand), "<Primary>f");
  EXPECT_EQ(accelerator('f', kCommand | kControl), "F11");
  // The F11 case needs 'f'; any other key keeps both modifiers.
  EXPECT_EQ(accelerator('k', kCommand | kControl), "<Primary><Control>k");
  EXPECT_EQ(accelerator('s', kCommand | kShift | kOption), "<Primary><Shift><Alt>s");
}

}  // namespace
}  // namespace tavin
