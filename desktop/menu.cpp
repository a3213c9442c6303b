/*
 * Builds the menu table and turns its Mac-style key equivalents into GTK accelerator strings.
 */
#include "menu.h"

namespace tavin {

std::vector<Menu> mainMenu(const std::string& appName) {
  // A value-initialised item: empty title, no action, no key, and enabled.
  const MenuItem separator{};
  return {
      {appName,
       {{"About " + appName, "about"},
        separator,
        {"Hide " + appName, "hide", 'h', kCommand},
        // Other programs' windows are the window manager's business here.
        {"Hide Others", "hide-others", 'h', kCommand | kOption, false},
        {"Show All", "show-all", 0, 0, false},
        separator,
        {"Quit " + appName, "quit", 'q', kCommand}}},
      {"File", {{"Open\u2026", "open", 'o', kCommand}, separator, {"Close Window", "close-window", 'w', kCommand}}},
      {"Edit",
       {{"Undo", "undo", 'z', kCommand},
        {"Redo", "redo", 'z', kCommand | kShift},
        separator,
        {"Cut", "cut", 'x', kCommand},
        {"Copy", "copy", 'c', kCommand},
        {"Paste", "paste", 'v', kCommand},
        {"Select All", "select-all", 'a', kCommand}}},
      {"View",
       {{"Reload", "reload", 'r', kCommand}, {"Enter Full Screen", "fullscreen", 'f', kCommand | kControl}}},
      {"Window", {{"Minimize", "minimize", 'm', kCommand}, {"Zoom", "zoom"}}},
  };
}

std::string accelerator(char key, unsigned modifiers) {
  // Items without a key get no accelerator, whatever their modifiers.
  if (key == 0) return "";
  // Ctrl already stands for Command, so full screen takes Linux's own key.
  if (key == 'f' && modifiers == (kCommand | kControl)) return "F11";
  std::string out;
  // Modifiers are written in the fixed order Primary, Control, Shift, Alt; e.g. 'z' with
  // Command|Shift gives "<Primary><Shift>z".
  if (modifiers & kCommand) out += "<Primary>";
  if (modifiers & kControl) out += "<Control>";
  if (modifiers & kShift) out += "<Shift>";
  if (modifiers & kOption) out += "<Alt>";
  return out + key;
}

}  // namespace tavin
