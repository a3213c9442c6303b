// The main menu as a table: five menus whose items keep the titles and keys
// people know from the Mac, with Command read as Ctrl. Items that mean
// nothing on Linux stay visible, disabled.
#ifndef TAVIN_MENU_H_
#define TAVIN_MENU_H_

#include <string>
#include <vector>

namespace tavin {

// The modifiers of a key equivalent, as the Mac names them.
enum Modifier : unsigned {
  kCommand = 1,
  kShift = 2,
  kOption = 4,
  kControl = 8,
};

struct MenuItem {
  std::string title;   // empty for a separator
  std::string action;  // the action's name, without its "app." prefix
  char key = 0;        // lower-case letter, 0 for none
  unsigned modifiers = 0;
  bool enabled = true;  // false where the item has no meaning here
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// The menus in order: appName, "File", "Edit", "View", "Window".
std::vector<Menu> mainMenu(const std::string& appName);

// The GTK accelerator for a key equivalent: Command becomes <Primary>,
// Option <Alt>, Shift <Shift>, Control <Control>; Command+Control+F (full
// screen) becomes F11. Empty when there is no key.
std::string accelerator(char key, unsigned modifiers);

}  // namespace tavin

#endif  // TAVIN_MENU_H_
